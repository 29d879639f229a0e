// Writes pictures of the shell and its pages at a wide and a narrow size in both languages into
// the build folder (screenshots/), for people to look at. Nothing is compared pixel by pixel;
// each picture must only come out at the window's size and not be blank.
#include "shell_view_fixture.h"
#include "support/keyboard_walk.h"

#include <QDir>
#include <QImage>

using namespace wendro;

namespace {

struct ShotCase {
    const char *name;
    const char *route;
    const char *language;
    int width;
    int height;
};

class Screenshots : public ::testing::TestWithParam<ShotCase>, public test::ShellViewFixture {
protected:
    void TearDown() override { stop(); }

    static QString outputDir()
    {
        const QString dir = qEnvironmentVariable("WENDRO_SCREENSHOT_DIR", QDir::currentPath() + QStringLiteral("/screenshots"));
        QDir().mkpath(dir);
        return dir;
    }

    void save(const QString &fileName)
    {
        const QImage image = view().grabWindow();
        ASSERT_EQ(image.size(), QSize(GetParam().width, GetParam().height) * view().devicePixelRatio());
        // Not blank: a page has many colours.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7)
                colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 20);
        ASSERT_TRUE(image.save(outputDir() + QLatin1Char('/') + fileName));
        test::expectSoundPage(view(), fileName);
    }

    void walk(const QString &state) { test::expectKeyboardWalk(view(), state); }
};

} // namespace

TEST_P(Screenshots, AreWrittenForPeopleToLookAt)
{
    const auto &c = GetParam();
    start(QString::fromLatin1(c.language), {c.width, c.height});
    shell::AppNavigator::instance().offAllNamed(QString::fromLatin1(c.route));
    settle();
    const QString base = QStringLiteral("%1-%2-%3x%4").arg(QString::fromLatin1(c.name), QString::fromLatin1(c.language)).arg(c.width).arg(c.height);
    save(base + QStringLiteral(".png"));
    walk(base);

    // The end of a page that scrolls, too.
    auto *scroll = find(QStringLiteral("pageScroll"));
    ASSERT_NE(scroll, nullptr);
    const double maxY = scroll->property("contentHeight").toDouble() - scroll->height();
    if (maxY > 1) {
        scroll->setProperty("contentY", maxY);
        test::drainEvents();
        save(base + QStringLiteral("-end.png"));
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, Screenshots,
                         ::testing::Values(ShotCase{"home", "/home", "zh", 1280, 800}, ShotCase{"home", "/home", "en", 1280, 800},
                                           ShotCase{"home", "/home", "zh", 800, 900}, ShotCase{"home", "/home", "en", 800, 900},
                                           ShotCase{"language", "/language", "zh", 1280, 800},
                                           ShotCase{"language", "/language", "en", 1280, 800},
                                           ShotCase{"language", "/language", "zh", 800, 900},
                                           ShotCase{"language", "/language", "en", 800, 900},
                                           ShotCase{"privacy", "/permissions", "zh", 1280, 800},
                                           ShotCase{"privacy", "/permissions", "en", 1280, 800},
                                           ShotCase{"privacy", "/permissions", "zh", 800, 900},
                                           ShotCase{"privacy", "/permissions", "en", 800, 900},
                                           ShotCase{"shell", "/lan-share", "zh", 1280, 800},
                                           ShotCase{"shell", "/lan-share", "en", 800, 900}),
                         [](const auto &info) {
                             return std::string(info.param.name) + "_" + info.param.language + "_" +
                                    std::to_string(info.param.width);
                         });
