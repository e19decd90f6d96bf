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
        while (sqlite3_step(st) == SQLITE_ROW) {
            const int n = sqlite3_column_count(st);
            for (int i = 0; i < n; ++i)
                benchmark::DoNotOptimize(sqlite3_column_text(st, i));
        }
        sqlite3_finalize(st);
    }
}

} // namespace benchsupport
