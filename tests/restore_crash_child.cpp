// Puts a restored database in place of another and dies at a given step, as a crash would.
// Usage: restore_crash_child <target database> <new database file> <step | none>
#include "database/restore_files.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    QFile source(QString::fromLocal8Bit(argv[2]));
    if (!source.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray bytes = source.readAll();
    const std::string die = argv[3];
    restore_files::set_step_hook([die](const char* step) {
        if (die == step)
            ::_exit(9); // no clean-up, no destructors: what a kill leaves
    });
    try {
        restore_files::install(QString::fromLocal8Bit(argv[1]), bytes, {});
    } catch (const AppError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
