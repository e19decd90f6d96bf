#pragma once

#include "hq/pg.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

/// Headquarters' data in PostgreSQL: branches and their tokens, every change a branch pushed,
/// each branch's current rows, the central catalogue, promotions and interaction rules, and
/// one feed per branch of the changes headquarters broadcasts to it.
namespace hq {

/// A refusal of something a caller sent (HTTP 4xx, or exit status 1 for a command); the
/// message is French and safe to show.
class Refused : public std::runtime_error {
public:
    Refused(int status, const std::string& message) : std::runtime_error(message), m_status(status) {}
    int status() const noexcept { return m_status; }

private:
    int m_status;
};

/// Largest number of changes one push may carry.
inline constexpr std::size_t MAX_BATCH_CHANGES = 5000;
/// Largest pull page.
inline constexpr int MAX_PAGE = 1000;

/// Creates or upgrades the schema; returns the schema version.
int migrate(pg::Connection& c);

struct Branch {
    long long id = 0;
    long long pharmacy_id = 0;
    std::string name;
    bool revoked = false;
    std::string created_at;
    std::string last_push_at;
    std::string last_pull_at;
};

struct NewBranch {
    Branch branch;
    std::string token; ///< shown once; only its SHA-256 is stored
};

/// A new branch with a fresh token. `pharmacy_id` 0 takes the next free id.
NewBranch add_branch(pg::Connection& c, const std::string& name, long long pharmacy_id = 0);
std::vector<Branch> list_branches(pg::Connection& c);
/// Revokes by pharmacy id; false when there is no such branch.
bool revoke_branch(pg::Connection& c, long long pharmacy_id);

/// The branch a request speaks for. Throws Refused 401 (unknown or revoked token) or 403 (the
/// pharmacy id is not the token's).
Branch authenticate(pg::Connection& c, const std::string& bearer_token, const std::string& pharmacy_header);

/// Checks a push body and returns its change records; throws Refused 400/413.
nlohmann::json parse_push(const std::string& body);
/// Stores a checked batch in one transaction: every change once, the branch's current rows,
/// and the broadcasts its catalogue rows call for. Returns the number accepted (all of them).
long long store_push(pg::Connection& c, const Branch& b, const nlohmann::json& changes);

struct Page {
    nlohmann::json changes = nlohmann::json::array();
    long long next_cursor = 0;
    bool more = false;
};
/// Reads `since`/`limit` texts strictly (decimal, non-negative); throws Refused 400.
std::pair<long long, int> parse_page_query(const std::optional<std::string>& since,
                                           const std::optional<std::string>& limit);
/// The branch's broadcast changes after `since`, oldest first.
Page pull(pg::Connection& c, const Branch& b, long long since, int limit);

// Central edits: each one queues the changes it means for every active branch.

struct ProductEdit {
    std::string barcode;
    std::optional<std::string> name;
    std::optional<double> price;
    std::optional<std::string> new_barcode;
};
/// Creates or updates a catalogue entry; returns its HQ id. Throws Refused for bad values.
long long set_product(pg::Connection& c, const ProductEdit& e);

struct PromotionEdit {
    long long id = 0; ///< 0 = new
    std::string barcode;
    std::string kind; ///< "percent" or "fixed"
    double value = 0;
    std::optional<std::string> date_debut;
    std::optional<std::string> date_fin;
    bool actif = true;
    std::optional<std::string> remarques;
};
long long set_promotion(pg::Connection& c, const PromotionEdit& e);
bool delete_promotion(pg::Connection& c, long long id);

struct InteractionEdit {
    long long id = 0;
    std::string barcode_a;
    std::string barcode_b;
    std::string severity;
    std::optional<std::string> description;
};
long long set_interaction(pg::Connection& c, const InteractionEdit& e);
bool delete_interaction(pg::Connection& c, long long id);

/// The id a row headquarters creates at a branch takes: negative, a range branches never
/// allocate themselves.
inline long long branch_side_id(long long hq_id) { return -hq_id; }

// Keeping the log to a size.

/// Shortest retention `trim_log` accepts.
inline constexpr int MIN_RETENTION_DAYS = 7;
/// Retention of `apothix-hq prune` when none is given.
inline constexpr int DEFAULT_RETENTION_DAYS = 90;
struct Trimmed {
    long long feed = 0;    ///< broadcast changes removed
    long long changes = 0; ///< pushed changes removed
};
/// Removes, in one transaction, the broadcast changes older than `days` days that their branch has
/// already pulled (its cursor is past them; a revoked branch keeps what it has not pulled), and the
/// pushed changes received more than `days` days ago that a newer change of the same row follows:
/// the newest change of every row stays, whatever its age. Throws Refused 400 below
/// MIN_RETENTION_DAYS.
Trimmed trim_log(pg::Connection& c, int days);

// The chain owner.

/// Stores the owner's password (bcrypt); throws Refused when shorter than 8 characters.
void set_owner_password(pg::Connection& c, const std::string& password);
/// A new session token when the password is right, nothing otherwise.
std::optional<std::string> owner_login(pg::Connection& c, const std::string& password, int session_seconds);
bool owner_session_valid(pg::Connection& c, const std::string& token);
void owner_logout(pg::Connection& c, const std::string& token);
/// One object per branch: `pharmacy_id`, `name`, `turnover_today`, `turnover_month`,
/// `last_sync`, `stock_alerts`, `open_debts`, `pending_since`...
/// `day_start`, `day_end`, `month_start` are stored UTC times bounding the local day and month.
nlohmann::json owner_summary(pg::Connection& c,
                             const std::string& day_start,
                             const std::string& day_end,
                             const std::string& month_start);

/// Lower-case hexadecimal SHA-256 of a text.
std::string sha256_hex(const std::string& text);

} // namespace hq
