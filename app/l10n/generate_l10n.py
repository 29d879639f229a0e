#!/usr/bin/python3
"""Turns the message tables (tables/*.json) into C++.

Generated files (all in the output folder):
  app_localizations.h / .cpp  the abstract AppLocalizations with one typed function per message,
                              AppLocalizationsZh and AppLocalizationsEn
  l10n.h / l10n.cpp           the QML singleton L10n: one property per message without arguments,
                              one invokable per message with arguments
  native_strings.cpp          the host's own texts, looked up by key and host language

Table format: {"area": ..., "description": ..., "host": optional bool, "messages": [message...]}
  message: {"key": lowerCamel (or dotted for host tables), "args": [{"name", "type"}] (optional),
            "codes": [error codes sharing the message] (optional), "zh": text, "en": text}
  types: "String" (QString) and "int" (qint64).
  text: literal characters with placeholders "{name}" and plural blocks
        "{name, plural, zero {...} one {...} other {...}}" ("other" required; inside a form "#"
        or "{name}" stands for the number). "zero" is an exact match for 0, "one" follows the
        language's rule (English: exactly 1; Chinese has only "other").

Any fault in a table (a language missing, an empty text, placeholders that differ between the
languages or from the declared arguments, an unknown type, a duplicate key) is printed and the
generator exits with status 1, which fails the build.
"""

import argparse
import json
import os
import re
import sys

LANGUAGES = ("zh", "en")
TYPES = {"String": ("const QString &", "QString"), "int": ("qint64", "qint64")}
KEY_RE = re.compile(r"^[a-z][A-Za-z0-9]*$")
HOST_KEY_RE = re.compile(r"^[a-z][A-Za-z0-9]*(\.[a-z][A-Za-z0-9]*)+$")
NAME_RE = re.compile(r"[A-Za-z][A-Za-z0-9]*")
PLURAL_FORMS = ("zero", "one", "other")
CPP_RESERVED = {"delete", "new", "default", "class", "namespace", "operator", "this", "signals", "slots",
                "emit", "deleteLater", "destroyed", "objectName", "parent", "languageCode", "languageChanged"}


class TableError(Exception):
    pass


# ---- text parsing -------------------------------------------------------------------------------

class Literal:
    def __init__(self, text):
        self.text = text


class Placeholder:
    def __init__(self, name):
        self.name = name


class Number:  # "#" inside a plural form
    def __init__(self, name):
        self.name = name


class Plural:
    def __init__(self, name, forms):
        self.name = name
        self.forms = forms  # form name -> list of segments


def parse_text(text, where, plural_arg=None):
    """Parses a message text into segments; raises TableError on malformed input."""
    segments = []
    buf = []
    i = 0

    def flush():
        if buf:
            segments.append(Literal("".join(buf)))
            buf.clear()

    while i < len(text):
        c = text[i]
        if c == "#" and plural_arg is not None:
            flush()
            segments.append(Number(plural_arg))
            i += 1
        elif c == "{":
            flush()
            end = matching_brace(text, i, where)
            body = text[i + 1:end]
            m = NAME_RE.fullmatch(body.strip())
            if m:
                segments.append(Placeholder(body.strip()))
            else:
                segments.append(parse_plural(body, where))
            i = end + 1
        elif c == "}":
            raise TableError(f"{where}: unmatched '}}' at offset {i}")
        else:
            buf.append(c)
            i += 1
    flush()
    return segments


def matching_brace(text, start, where):
    depth = 0
    for j in range(start, len(text)):
        if text[j] == "{":
            depth += 1
        elif text[j] == "}":
            depth -= 1
            if depth == 0:
                return j
    raise TableError(f"{where}: unmatched '{{' at offset {start}")


def parse_plural(body, where):
    parts = body.split(",", 2)
    if len(parts) != 3 or parts[1].strip() != "plural" or not NAME_RE.fullmatch(parts[0].strip()):
        raise TableError(f"{where}: '{{{body}}}' is neither a placeholder nor a plural block")
    name = parts[0].strip()
    rest = parts[2]
    forms = {}
    i = 0
    while i < len(rest):
        if rest[i].isspace():
            i += 1
            continue
        m = re.compile(r"[a-z]+").match(rest, i)
        if not m:
            raise TableError(f"{where}: bad plural form near '{rest[i:i + 20]}'")
        form = m.group(0)
        if form not in PLURAL_FORMS:
            raise TableError(f"{where}: unknown plural form '{form}' (allowed: {', '.join(PLURAL_FORMS)})")
        if form in forms:
            raise TableError(f"{where}: plural form '{form}' given twice")
        j = m.end()
        while j < len(rest) and rest[j].isspace():
            j += 1
        if j >= len(rest) or rest[j] != "{":
            raise TableError(f"{where}: plural form '{form}' has no text")
        end = matching_brace(rest, j, where)
        form_text = rest[j + 1:end]
        if form_text == "":
            raise TableError(f"{where}: plural form '{form}' is empty")
        forms[form] = parse_text(form_text, where, plural_arg=name)
        for seg in forms[form]:
            if isinstance(seg, Plural):
                raise TableError(f"{where}: nested plural blocks are not supported")
        i = end + 1
    if "other" not in forms:
        raise TableError(f"{where}: plural block for '{name}' lacks the 'other' form")
    return Plural(name, forms)


def referenced_names(segments):
    names = set()
    for seg in segments:
        if isinstance(seg, (Placeholder, Number)):
            names.add(seg.name)
        elif isinstance(seg, Plural):
            names.add(seg.name)
            for form in seg.forms.values():
                names |= referenced_names(form)
    return names


def plural_names(segments):
    return {seg.name for seg in segments if isinstance(seg, Plural)}


# ---- loading and checking -----------------------------------------------------------------------

def load_tables(folder):
    files = sorted(f for f in os.listdir(folder) if f.endswith(".json"))
    if not files:
        raise TableError(f"{folder}: no message tables")
    tables = []
    for name in files:
        path = os.path.join(folder, name)
        try:
            with open(path, encoding="utf-8") as fh:
                data = json.load(fh)
        except (OSError, ValueError) as exc:
            raise TableError(f"{path}: cannot read: {exc}")
        tables.append((path, data))
    return tables


def check_tables(tables):
    """Returns (app messages, host messages), each a list of checked message dicts."""
    errors = []
    app, host = [], []
    seen = {}
    seen_codes = {}
    for path, data in tables:
        if not isinstance(data, dict) or not isinstance(data.get("messages"), list):
            errors.append(f"{path}: expected an object with a 'messages' list")
            continue
        area = data.get("area")
        if not isinstance(area, str) or not area:
            errors.append(f"{path}: 'area' missing")
        is_host = data.get("host", False) is True
        for index, msg in enumerate(data["messages"]):
            where = f"{path}: message #{index + 1}"
            try:
                checked = check_message(msg, where, is_host)
            except TableError as exc:
                errors.append(str(exc))
                continue
            key = checked["key"]
            if key in seen:
                errors.append(f"{where}: key '{key}' already defined in {seen[key]}")
                continue
            seen[key] = path
            for code in checked["codes"]:
                if code in seen_codes:
                    errors.append(f"{where}: code '{code}' already mapped to '{seen_codes[code]}'")
                seen_codes[code] = key
            (host if is_host else app).append(checked)
    if errors:
        raise TableError("\n".join(errors))
    return app, host


def check_message(msg, where, is_host):
    if not isinstance(msg, dict):
        raise TableError(f"{where}: not an object")
    key = msg.get("key")
    if not isinstance(key, str) or not (HOST_KEY_RE if is_host else KEY_RE).fullmatch(key):
        raise TableError(f"{where}: bad key {key!r}")
    where = f"{where} '{key}'"
    if not is_host and key in CPP_RESERVED:
        raise TableError(f"{where}: the key clashes with a reserved name")
    unknown = set(msg) - {"key", "args", "codes", "zh", "en"}
    if unknown:
        raise TableError(f"{where}: unknown fields {sorted(unknown)}")
    args = msg.get("args", [])
    if not isinstance(args, list):
        raise TableError(f"{where}: 'args' must be a list")
    if is_host and args:
        raise TableError(f"{where}: host texts take no arguments")
    arg_names = []
    arg_types = {}
    for arg in args:
        if not isinstance(arg, dict) or not isinstance(arg.get("name"), str) or not NAME_RE.fullmatch(arg["name"]):
            raise TableError(f"{where}: bad argument {arg!r}")
        if arg.get("type") not in TYPES:
            raise TableError(f"{where}: argument '{arg['name']}' has unknown type {arg.get('type')!r}"
                             f" (allowed: {', '.join(TYPES)})")
        if arg["name"] in arg_types:
            raise TableError(f"{where}: argument '{arg['name']}' declared twice")
        arg_names.append(arg["name"])
        arg_types[arg["name"]] = arg["type"]
    codes = msg.get("codes", [])
    if not isinstance(codes, list) or not all(isinstance(c, str) and c for c in codes):
        raise TableError(f"{where}: 'codes' must be a list of non-empty texts")
    if codes and args:
        raise TableError(f"{where}: a message with codes takes no arguments")
    parsed = {}
    for lang in LANGUAGES:
        text = msg.get(lang)
        if text is None:
            raise TableError(f"{where}: the '{lang}' text is missing")
        if not isinstance(text, str) or text.strip() == "":
            raise TableError(f"{where}: the '{lang}' text is empty")
        segments = parse_text(text, f"{where} ({lang})")
        names = referenced_names(segments)
        if names != set(arg_names):
            raise TableError(f"{where} ({lang}): placeholders {sorted(names)} differ from the arguments"
                             f" {sorted(arg_names)}")
        for name in plural_names(segments):
            if arg_types[name] != "int":
                raise TableError(f"{where} ({lang}): plural block on '{name}', which is not an int")
        parsed[lang] = segments
    return {"key": key, "args": [(n, arg_types[n]) for n in arg_names], "codes": codes,
            "texts": {lang: msg[lang] for lang in LANGUAGES}, "segments": parsed}


# ---- C++ output ---------------------------------------------------------------------------------

def cpp_string(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\u%04X" % ord(ch))
        elif ch == "?":
            out.append("\\?")  # never a trigraph
        else:
            out.append(ch)
    return "QStringLiteral(\"" + "".join(out) + "\")"


def cpp_value(name, types):
    return name if types[name] == "String" else f"QString::number({name})"


def cpp_expr(segments, types, lang):
    parts = []
    for seg in segments:
        if isinstance(seg, Literal):
            parts.append(cpp_string(seg.text))
        elif isinstance(seg, (Placeholder, Number)):
            parts.append(cpp_value(seg.name, types))
        elif isinstance(seg, Plural):
            parts.append(plural_expr(seg, types, lang))
    if not parts:
        return "QString()"
    if len(parts) == 1:
        return f"QString({parts[0]})"
    return "(QString() + " + " + ".join(parts) + ")"


def plural_expr(seg, types, lang):
    n = seg.name
    other = cpp_expr(seg.forms["other"], types, lang)
    expr = other
    if "one" in seg.forms and lang == "en":
        expr = f"({n} == 1 ? {cpp_expr(seg.forms['one'], types, lang)} : {expr})"
    if "zero" in seg.forms:
        expr = f"({n} == 0 ? {cpp_expr(seg.forms['zero'], types, lang)} : {expr})"
    return expr


def params(msg):
    return ", ".join(f"{TYPES[t][0]}{n}" if TYPES[t][0].endswith("&") else f"{TYPES[t][0]} {n}"
                     for n, t in msg["args"])


def lang_class(lang):
    return {"zh": "AppLocalizationsZh", "en": "AppLocalizationsEn"}[lang]


HEADER_NOTE = "// Generated by app/l10n/generate_l10n.py from app/l10n/tables/*.json. Do not edit.\n"


def gen_localizations_h(messages):
    lines = [HEADER_NOTE, "#pragma once\n", "#include <QString>\n", "#include <QStringView>\n\n",
             "namespace wendro::l10n {\n\n",
             "// Every message of the application, in one language. A message without arguments is a\n",
             "// text; a message with arguments takes them in the order of its table.\n",
             "class AppLocalizations {\n", "public:\n",
             "    virtual ~AppLocalizations() = default;\n\n",
             "    // \"zh\" or \"en\"; selects the plural rules.\n",
             "    const QString &localeName() const { return _localeName; }\n\n",
             "    // The message shared by an error code, or null when the tables list no such code.\n",
             "    using Text = QString (AppLocalizations::*)() const;\n",
             "    static Text messageForCode(QStringView code);\n\n"]
    for msg in messages:
        lines.append(f"    virtual QString {msg['key']}({params(msg)}) const = 0;\n")
    lines += ["\nprotected:\n", "    explicit AppLocalizations(QString localeName) : _localeName(std::move(localeName)) {}\n\n",
              "private:\n", "    QString _localeName;\n", "};\n\n"]
    for lang, doc in (("zh", "Simplified Chinese"), ("en", "English")):
        cls = lang_class(lang)
        lines += [f"// {doc}.\n", f"class {cls} final : public AppLocalizations {{\n", "public:\n",
                  f"    {cls}() : AppLocalizations(QStringLiteral(\"{lang}\")) {{}}\n\n"]
        for msg in messages:
            lines.append(f"    QString {msg['key']}({params(msg)}) const override;\n")
        lines.append("};\n\n")
    lines.append("} // namespace wendro::l10n\n")
    return "".join(lines)


def gen_localizations_cpp(messages):
    lines = [HEADER_NOTE, '#include "l10n/app_localizations.h"\n\n', "#include <QHash>\n\n",
             "namespace wendro::l10n {\n\n"]
    for lang in LANGUAGES:
        cls = lang_class(lang)
        for msg in messages:
            types = dict(msg["args"])
            lines += [f"QString {cls}::{msg['key']}({params(msg)}) const\n", "{\n",
                      f"    return {cpp_expr(msg['segments'][lang], types, lang)};\n", "}\n\n"]
    lines += ["AppLocalizations::Text AppLocalizations::messageForCode(QStringView code)\n", "{\n",
              "    static const QHash<QString, Text> table = {\n"]
    for msg in messages:
        for code in msg["codes"]:
            lines.append(f"        {{{cpp_string(code)}, &AppLocalizations::{msg['key']}}},\n")
    lines += ["    };\n", "    return table.value(code.toString(), nullptr);\n", "}\n\n",
              "} // namespace wendro::l10n\n"]
    return "".join(lines)


def gen_bridge_h(messages):
    lines = [HEADER_NOTE, "#pragma once\n\n", '#include "l10n/app_localizations.h"\n\n',
             "#include <QJSValue>\n#include <QList>\n#include <QObject>\n#include <QPointer>\n#include <QString>\n",
             "#include <QtQml/qqmlregistration.h>\n\n",
             "class QJSEngine;\nclass QQmlEngine;\n\n",
             "namespace wendro::l10n {\n\n",
             "class AppLocaleController;\n\n",
             "// The current messages for QML: one property per message without arguments and one\n",
             "// invokable per message with arguments (arguments in the order of the table). Everything\n",
             "// is re-evaluated when the language changes, bindings that call an invokable included.\n",
             "class L10n : public QObject {\n", "    Q_OBJECT\n", "    QML_ELEMENT\n", "    QML_SINGLETON\n",
             "    Q_PROPERTY(QString languageCode READ languageCode NOTIFY languageChanged)\n"]
    for msg in messages:
        if not msg["args"]:
            lines.append(f"    Q_PROPERTY(QString {msg['key']} READ {msg['key']} NOTIFY languageChanged)\n")
    lines += ["\npublic:\n",
              "    explicit L10n(AppLocaleController &controller, QObject *parent = nullptr);\n\n",
              "    // The process-wide instance over AppLocaleController::instance(); owned by C++.\n",
              "    static L10n *instance();\n",
              "    static L10n *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);\n\n",
              "    // Puts the messages in scope of a QML engine (create() does it for each engine that\n",
              "    // asks for the singleton); appL10n() follows the language in force while one lives.\n",
              "    void attach(QJSEngine *engine);\n",
              "    // Whether some live QML engine has these messages in scope.\n",
              "    bool hasQmlContext() const;\n\n",
              "    QString languageCode() const;\n"]
    for msg in messages:
        if not msg["args"]:
            lines.append(f"    QString {msg['key']}() const;\n")
    lines.append("\n")
    for msg in messages:
        if msg["args"]:
            lines.append(f"    Q_INVOKABLE QString {msg['key']}({params(msg)}) const;\n")
    lines += ["\nQ_SIGNALS:\n", "    void languageChanged();\n\n", "private:\n",
              "    struct EngineScope {\n", "        QPointer<QJSEngine> engine;\n", "        QJSValue self;\n", "    };\n\n",
              "    const AppLocalizations &messages() const;\n",
              "    const AppLocalizations &trackedMessages() const;\n\n",
              "    AppLocaleController &_controller;\n",
              "    QList<EngineScope> _engines;\n",
              "};\n\n", "} // namespace wendro::l10n\n"]
    return "".join(lines)


def gen_bridge_cpp(messages):
    lines = [HEADER_NOTE, '#include "l10n/l10n.h"\n\n', '#include "l10n/app_locale_controller.h"\n\n',
             "#include <QJSEngine>\n#include <QQmlEngine>\n\n", "namespace wendro::l10n {\n\n"]
    for msg in messages:
        if not msg["args"]:
            lines += [f"QString L10n::{msg['key']}() const\n", "{\n", f"    return messages().{msg['key']}();\n", "}\n\n"]
    for msg in messages:
        if msg["args"]:
            names = ", ".join(n for n, _ in msg["args"])
            lines += [f"QString L10n::{msg['key']}({params(msg)}) const\n", "{\n",
                      f"    return trackedMessages().{msg['key']}({names});\n", "}\n\n"]
    lines.append("} // namespace wendro::l10n\n")
    return "".join(lines)


def gen_native_cpp(host_messages):
    lines = [HEADER_NOTE, '#include "l10n/native_strings.h"\n\n', "namespace wendro::l10n {\n\n",
             "QString nativeLocalizedString(QStringView key, QStringView language)\n", "{\n",
             "    const bool chinese = language == u\"zh-Hans\";\n"]
    for msg in host_messages:
        lines += [f"    if (key == u\"{msg['key']}\")\n",
                  f"        return chinese ? {cpp_string(msg['texts']['zh'])} : {cpp_string(msg['texts']['en'])};\n"]
    lines += ["    return key.toString();\n", "}\n\n", "} // namespace wendro::l10n\n"]
    return "".join(lines)


def write_file(path, content):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as fh:
        fh.write(content)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tables", required=True, help="folder holding the *.json message tables")
    parser.add_argument("--out", help="folder for the generated files")
    parser.add_argument("--check", action="store_true", help="only check the tables")
    opts = parser.parse_args(argv)
    try:
        app, host = check_tables(load_tables(opts.tables))
    except TableError as exc:
        for line in str(exc).splitlines():
            print(f"error: {line}", file=sys.stderr)
        return 1
    if opts.check:
        print(f"{len(app)} messages and {len(host)} host texts checked")
        return 0
    if not opts.out:
        parser.error("--out is required unless --check is given")
    os.makedirs(opts.out, exist_ok=True)
    write_file(os.path.join(opts.out, "app_localizations.h"), gen_localizations_h(app))
    write_file(os.path.join(opts.out, "app_localizations.cpp"), gen_localizations_cpp(app))
    write_file(os.path.join(opts.out, "l10n.h"), gen_bridge_h(app))
    write_file(os.path.join(opts.out, "l10n.cpp"), gen_bridge_cpp(app))
    write_file(os.path.join(opts.out, "native_strings.cpp"), gen_native_cpp(host))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
