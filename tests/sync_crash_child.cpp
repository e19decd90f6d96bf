// Child process of the synchronisation crash test: pulls pages from headquarters until it is killed.
// Usage: sync_crash_child <database path> <headquarters url> <token>
#include "database/database.h"
#include "services/sync_client.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    Database db(args.at(1));
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (;;) {
        try {
            SyncClient client(db, args.at(2), args.at(3));
            client.pull_remote(200);
        } catch (const AppError& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
    }
}
