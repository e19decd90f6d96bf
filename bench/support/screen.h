#pragma once

// Helpers for figures measured as the user waits for them: a widget shown and painted, and the
// statements a call runs, recorded and replayed bare.
//
// End point: paint_now() delivers the posted events (layout requests, the show, the window's update
// request), so Qt paints the regions the change made dirty, as it would on screen; when nothing was
// painted it paints the widget whole. bench/run uses the offscreen platform
// (QT_QPA_PLATFORM=offscreen): a paint renders into the backing store as under Xvfb, without the
// copy to a screen.

#include <QString>
#include <functional>
#include <string>
#include <vector>

class QWidget;
struct sqlite3;

namespace benchsupport {

/// Lays out and paints `widget` now; returns the number of paint events it and its children
/// received before the fallback (0: nothing was dirty, the widget was painted whole).
int paint_now(QWidget* widget);

/// The statements `call` runs on `conn` (SQLite's statement trace, expanded with their values),
/// without those of trigger programs.
std::vector<std::string> record_statements(sqlite3* conn, const std::function<void()>& call);
/// Runs `statements` on `conn`, stepping every row and reading every column in its stored type.
void replay(sqlite3* conn, const std::vector<std::string>& statements);

} // namespace benchsupport
