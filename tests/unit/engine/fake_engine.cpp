// A stand-in engine library for loader and call-back tests. It records which exports were
// called, and lets a test post call-back requests and read the answers back.
#include "engine/abi/bridge_content_hash.h"
#include "engine/abi/wend_transfer_ffi.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string g_calls;
WendPostMessageFn g_post = nullptr;
struct Ref {
    int64_t object;
    WendPort port;
};
std::map<intptr_t, Ref> g_refs;
intptr_t g_nextRef = 0x1000;
std::map<int32_t, std::vector<uint8_t>> g_answers;

void note(const char *name)
{
    if (!g_calls.empty())
        g_calls += ',';
    g_calls += name;
}

WendValue make(int32_t type)
{
    WendValue v{};
    v.type = type;
    return v;
}
} // namespace

FAKE_EXPORT uint32_t engine_content_hash(void)
{
    note("engine_content_hash");
    return FAKE_CONTENT_HASH;
}
FAKE_EXPORT void engine_store_post_message(WendPostMessageFn fn)
{
    note("engine_store_post_message");
    g_post = fn;
}
FAKE_EXPORT intptr_t engine_init_runtime_api(const WendRuntimeApi *)
{
    note("engine_init_runtime_api");
    return 0;
}
static void fakeShutdown(void *) {}
FAKE_EXPORT WendShutdownFn engine_create_shutdown_callback(void)
{
    note("engine_create_shutdown_callback");
    return &fakeShutdown;
}
FAKE_EXPORT void engine_dispatch(int32_t, WendPort, uint8_t *buffer, uint32_t, uint32_t)
{
    note("engine_dispatch");
    std::free(buffer);
}
FAKE_EXPORT uint8_t *engine_buffer_new(uint32_t length)
{
    return static_cast<uint8_t *>(std::malloc(length ? length : 1));
}
FAKE_EXPORT uint8_t *engine_buffer_resize(uint8_t *buffer, uint32_t, uint32_t length)
{
    return static_cast<uint8_t *>(std::realloc(buffer, length ? length : 1));
}
FAKE_EXPORT void *engine_opaque_encode(int64_t object, WendPort port)
{
    const intptr_t ref = g_nextRef++;
    g_refs[ref] = Ref{object, port};
    return reinterpret_cast<void *>(ref);
}
FAKE_EXPORT int64_t engine_opaque_decode(intptr_t opaque)
{
    auto it = g_refs.find(opaque);
    return it == g_refs.end() ? 0 : it->second.object;
}
FAKE_EXPORT void engine_opaque_drop(intptr_t opaque)
{
    note("engine_opaque_drop");
    g_refs.erase(opaque);
}
FAKE_EXPORT void engine_deliver_callback_output(int32_t callId, uint8_t *buffer, uint32_t, uint32_t length)
{
    g_answers[callId] = std::vector<uint8_t>(buffer, buffer + length);
    std::free(buffer);
}

// ---- test controls ----

FAKE_EXPORT const char *fake_engine_calls(void)
{
    return g_calls.c_str();
}

FAKE_EXPORT int fake_engine_ref_count(void)
{
    return static_cast<int>(g_refs.size());
}

// Posts a request with `count` items: the first 17 are a platform operation with every field
// set (extra items are nulls). `sizeLowAbsent` leaves item 8 empty.
FAKE_EXPORT bool fake_engine_request(intptr_t opaque, int32_t callId, int count, bool sizeLowAbsent)
{
    auto it = g_refs.find(opaque);
    if (it == g_refs.end() || !g_post)
        return false;
    static const uint8_t bytes[] = {1, 2, 3};
    static const uint8_t source[] = {0xaa};
    static const uint8_t target[] = {0xbb, 0xcc};
    std::vector<WendValue> values(count > 17 ? count : 17, make(WEND_VALUE_NULL));
    WendValue dirs[2] = {make(WEND_VALUE_STRING), make(WEND_VALUE_STRING)};
    dirs[0].value.as_string = "a";
    dirs[1].value.as_string = "a/b";
    WendValue *dirPtrs[2] = {&dirs[0], &dirs[1]};
    auto text = [](const char *s) {
        WendValue v = make(WEND_VALUE_STRING);
        v.value.as_string = s;
        return v;
    };
    auto integer = [](int64_t n) {
        WendValue v = make(WEND_VALUE_INT64);
        v.value.as_int64 = n;
        return v;
    };
    auto blob = [](const uint8_t *d, int64_t n) {
        WendValue v = make(WEND_VALUE_BYTES);
        v.value.as_bytes.data = d;
        v.value.as_bytes.length = n;
        return v;
    };
    auto boolean = [](bool b) {
        WendValue v = make(WEND_VALUE_BOOL);
        v.value.as_bool = b;
        return v;
    };
    values[0] = integer(4); // prepareReceive
    values[1] = text("tok");
    values[2] = blob(bytes, 3);
    values[3] = text("fid");
    values[4] = text("name.bin");
    values[5] = text("dir/name.bin");
    values[6] = make(WEND_VALUE_ARRAY);
    values[6].value.as_array.length = 2;
    values[6].value.as_array.values = dirPtrs;
    values[7] = integer(1);
    values[8] = sizeLowAbsent ? make(WEND_VALUE_NULL) : integer(5);
    values[9] = text("/p");
    values[10] = text("ct");
    values[11] = integer(2);
    values[12] = blob(source, 1);
    values[13] = blob(target, 2);
    values[14] = text("0123456789abcdef0123456789abcdef");
    values[15] = boolean(true);
    values[16] = boolean(false);
    std::vector<WendValue *> itemPtrs;
    for (int i = 0; i < count; ++i)
        itemPtrs.push_back(&values[i]);
    WendValue record = make(WEND_VALUE_ARRAY);
    record.value.as_array.length = count;
    record.value.as_array.values = itemPtrs.data();
    WendValue head[3] = {integer(WEND_CALLBACK_MESSAGE_REQUEST), integer(opaque), integer(callId)};
    WendValue *msgPtrs[4] = {&head[0], &head[1], &head[2], &record};
    WendValue message = make(WEND_VALUE_ARRAY);
    message.value.as_array.length = 4;
    message.value.as_array.values = msgPtrs;
    return g_post(it->second.port, &message);
}

FAKE_EXPORT bool fake_engine_release(intptr_t opaque)
{
    auto it = g_refs.find(opaque);
    if (it == g_refs.end() || !g_post)
        return false;
    WendValue items[2] = {make(WEND_VALUE_INT64), make(WEND_VALUE_INT64)};
    items[0].value.as_int64 = WEND_CALLBACK_MESSAGE_RELEASE;
    items[1].value.as_int64 = opaque;
    WendValue *ptrs[2] = {&items[0], &items[1]};
    WendValue message = make(WEND_VALUE_ARRAY);
    message.value.as_array.length = 2;
    message.value.as_array.values = ptrs;
    return g_post(it->second.port, &message);
}

// Copies the answer of `callId` into `out`; returns its length, or -1 when none arrived.
FAKE_EXPORT int fake_engine_answer(int32_t callId, uint8_t *out, int capacity)
{
    auto it = g_answers.find(callId);
    if (it == g_answers.end())
        return -1;
    const int n = static_cast<int>(it->second.size());
    std::memcpy(out, it->second.data(), n < capacity ? n : capacity);
    return n;
}
