// Usage: numbering_child <database file> <count>
// Opens the database, prints "ready", waits for one line on standard input (so that several
// children start handing out numbers at the same moment), then prints one number per line.
// Exit status 1 on any failure.
#include "database/database.h"
#include "services/invoice_numbering.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    QTextStream out(stdout);
    try {
        Database db(args.at(1));
        const int count = args.at(2).toInt();
        db.scalar(QStringLiteral("SELECT 1"));
        out << "ready" << Qt::endl;
        QTextStream in(stdin);
        in.readLine();
        for (int i = 0; i < count; ++i)
            out << invoice_numbering::next_number(db, 2026) << '\n';
    } catch (const std::exception& e) {
        out.flush();
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
