#pragma once

// One 1280x720 screen on the offscreen platform, for a test program whose
// views must fit a small laptop display. Register it as the program's global
// environment: it creates the program's QApplication over that screen.

#include <QApplication>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace kestrovel::test {

class SmallScreen : public ::testing::Environment {
public:
    explicit SmallScreen(const char* programName) : m_name(programName) {}

    void SetUp() override {
        // TMPDIR is this program's private folder (support/ProcessHome).
        const QString config = QString::fromLocal8Bit(std::getenv("TMPDIR")) + "/small-screen.json";
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1280, "height": 720}]})");
        file.close();
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toLocal8Bit());
        m_argv[0] = const_cast<char*>(m_name);
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    const char* m_name;
    int m_argc = 1;
    char* m_argv[2] = {nullptr, nullptr};
    std::unique_ptr<QApplication> m_app;
};

} // namespace kestrovel::test
