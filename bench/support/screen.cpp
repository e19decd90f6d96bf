#include "support/screen.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

namespace benchsupport {
namespace {

// Counts the paint events of a widget and its children.
class PaintCounter final : public QObject {
public:
    explicit PaintCounter(QWidget* root) : m_root(root) {}
    int paints = 0;
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Paint && o->isWidgetType()) {
            auto* w = static_cast<QWidget*>(o);
            if (w == m_root || m_root->isAncestorOf(w))
                ++paints;
        }
        return false;
    }

private:
    QWidget* m_root;
};

int on_trace(unsigned type, void* ctx, void* p, void*)
{
    if (type != SQLITE_TRACE_STMT)
        return 0;
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    if (sql) {
        if (sql[0] != '-' || sql[1] != '-') // statements of trigger programs start with a comment
            static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
        sqlite3_free(sql);
    }
    return 0;
}

} // namespace

int paint_now(QWidget* widget)
{
    // Qt paints what the change marked dirty when it handles the window's update request; only when
    // nothing was painted that way is the widget painted whole.
    PaintCounter counter(widget);
    qApp->installEventFilter(&counter);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    if (counter.paints == 0)
        widget->repaint();
    qApp->removeEventFilter(&counter);
    return counter.paints;
}

std::vector<std::string> record_statements(sqlite3* conn, const std::function<void()>& call)
{
    std::vector<std::string> out;
    sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, on_trace, &out);
    call();
    sqlite3_trace_v2(conn, 0, nullptr, nullptr);
    return out;
}

void replay(sqlite3* conn, const std::vector<std::string>& statements)
{
    for (const std::string& s : statements) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn, s.c_str(), -1, &st, nullptr) != SQLITE_OK)
            continue;
        // Each value read once, as it is stored (a number asked for as text is converted, work a
        // caller reading numbers as numbers never does), with the connection's lock held for the
        // whole statement so that each call only re-enters it: the least a caller can do.
        sqlite3_mutex* lock = sqlite3_db_mutex(conn);
        sqlite3_mutex_enter(lock);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const int n = sqlite3_column_count(st);
            for (int i = 0; i < n; ++i) {
                sqlite3_value* v = sqlite3_column_value(st, i);
                switch (sqlite3_value_type(v)) {
                case SQLITE_INTEGER:
                    benchmark::DoNotOptimize(sqlite3_value_int64(v));
                    break;
                case SQLITE_FLOAT:
                    benchmark::DoNotOptimize(sqlite3_value_double(v));
                    break;
                case SQLITE_TEXT:
                    benchmark::DoNotOptimize(sqlite3_value_text(v));
                    benchmark::DoNotOptimize(sqlite3_value_bytes(v));
                    break;
                case SQLITE_BLOB:
                    benchmark::DoNotOptimize(sqlite3_value_blob(v));
                    benchmark::DoNotOptimize(sqlite3_value_bytes(v));
                    break;
                default:
                    break;
                }
            }
        }
        sqlite3_mutex_leave(lock);
        sqlite3_finalize(st);
    }
}

} // namespace benchsupport
