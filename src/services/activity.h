#pragma once

#include <QDate>
#include <QList>
#include <QString>
#include <QVariant>
#include <optional>

class Database;

/// Reading the activity journal, newest first, page by page (it grows to millions of rows).
namespace activity {

inline constexpr int MAX_SEARCH_LENGTH = 200;
/// Counting stops here: the status line then says "plus de …".
inline constexpr int COUNT_CAP = 10000;

struct Filter {
    QDate from;       ///< first local day shown
    QDate to;         ///< last local day shown (included)
    qint64 user_id = 0; ///< 0 = every user
    QString text;     ///< kept when `action` or `details` contains it (LIKE)
};

struct Entry {
    qint64 id = 0;
    QString user;     ///< full name, or "—"
    QString action;
    QString details;  ///< or "—"
    QString timestamp; ///< as stored (UTC), 19 characters
};

/// Where a page ended: the next page starts after this entry.
struct Cursor {
    QString timestamp;
    qint64 id = 0;
};

/// Throws AppError for a start after the end, a period over 20 years or a search text over
/// MAX_SEARCH_LENGTH characters.
void validate(const Filter& filter);

/// Up to `limit` entries matching the filter, newest first, after `after` when given.
/// The days are the pharmacy's local days. Checks that the reader is an active administrator.
QList<Entry> fetch_page(Database& db,
                        const QVariant& reader_id,
                        const Filter& filter,
                        const std::optional<Cursor>& after,
                        int limit);

/// Number of matching entries, counted up to COUNT_CAP + 1.
int count_capped(Database& db, const QVariant& reader_id, const Filter& filter);

struct UserChoice {
    qint64 id = 0;
    QString full_name;
};
/// Every user, ordered by full name, for the user filter.
QList<UserChoice> users(Database& db);

} // namespace activity
