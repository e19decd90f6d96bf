#include "ui/app.h"

#include "config.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Answered before any window system is needed (installers and scripts call it).
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", qPrintable(config::version_line()));
            return 0;
        }
    QApplication app(argc, argv);
    entry::prepare_application(app);
    return entry::run();
}
