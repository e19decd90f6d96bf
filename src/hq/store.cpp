/*
 * Keeps headquarters' data in PostgreSQL and works out what each branch must be told. A push goes
 * through parse_push() and store_push() into a log and a mirror of the branch's current rows;
 * central edits change the catalogue tables. Both then call the reconcile functions, which compute
 * the row a branch should have, and converge(), which queues a numbered feed entry only when it
 * differs from the last one sent. pull() hands the feed out by cursor, and the cursor a branch
 * sends back confirms what it applied. The public functions open the transactions; the reconcile
 * helpers rely on them. migrate() must have run first.
 */
#include "hq/store.h"

#include "core/crypto.h"
#include "net/sync_protocol.h"

#include <QDate>
#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

using nlohmann::json;

namespace hq {
namespace {

// The schema's migrations, in order; they only ever append.
const char* const MIGRATIONS[] = {
    R"SQL(
CREATE TABLE branches (
    id bigserial PRIMARY KEY,
    pharmacy_id bigint NOT NULL UNIQUE CHECK (pharmacy_id > 0),
    name text NOT NULL,
    token_hash text NOT NULL UNIQUE,
    revoked_at timestamptz,
    created_at timestamptz NOT NULL DEFAULT now(),
    last_push_at timestamptz,
    last_pull_at timestamptz,
    feed_seq bigint NOT NULL DEFAULT 0,
    pulled_cursor bigint NOT NULL DEFAULT 0
);
-- Every change record a branch pushed, in the order received.
CREATE TABLE changes (
    id bigserial PRIMARY KEY,
    branch_id bigint NOT NULL REFERENCES branches(id),
    table_name text NOT NULL,
    op char(1) NOT NULL CHECK (op IN ('I', 'U', 'D')),
    pk bigint NOT NULL,
    branch_pharmacy_id bigint NOT NULL,
    branch_ts text NOT NULL,
    payload jsonb,
    received_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (branch_id, table_name, op, pk, branch_ts)
);
-- Each branch's current rows of the shared tables.
CREATE TABLE branch_rows (
    branch_id bigint NOT NULL REFERENCES branches(id),
    table_name text NOT NULL,
    pk bigint NOT NULL,
    data jsonb NOT NULL,
    changed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (branch_id, table_name, pk)
);
CREATE INDEX branch_rows_barcode ON branch_rows (branch_id, (data->>'code_barre')) WHERE table_name = 'medicaments';
CREATE INDEX branch_rows_sale_date ON branch_rows (branch_id, (data->>'date_vente')) WHERE table_name = 'ventes';
-- What headquarters broadcasts, one numbered feed per branch.
CREATE TABLE feed (
    branch_id bigint NOT NULL REFERENCES branches(id),
    seq bigint NOT NULL,
    table_name text NOT NULL,
    op char(1) NOT NULL,
    pk bigint NOT NULL,
    payload jsonb,
    requires bigint[] NOT NULL DEFAULT '{}',
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (branch_id, seq)
);
-- Central data, identified across branches by barcode.
CREATE TABLE products (
    id bigserial PRIMARY KEY,
    code_barre text NOT NULL UNIQUE,
    nom text,
    prix_vente double precision,
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE promotions (
    id bigserial PRIMARY KEY,
    code_barre text NOT NULL,
    kind text NOT NULL CHECK (kind IN ('percent', 'fixed')),
    value double precision NOT NULL,
    date_debut text,
    date_fin text,
    actif boolean NOT NULL DEFAULT true,
    remarques text,
    deleted boolean NOT NULL DEFAULT false
);
CREATE INDEX promotions_barcode ON promotions (code_barre);
CREATE TABLE interactions (
    id bigserial PRIMARY KEY,
    barcode_a text NOT NULL,
    barcode_b text NOT NULL,
    severity text NOT NULL,
    description text,
    deleted boolean NOT NULL DEFAULT false
);
CREATE INDEX interactions_a ON interactions (barcode_a);
CREATE INDEX interactions_b ON interactions (barcode_b);
-- The last change queued to each branch for each central item.
CREATE TABLE broadcast_state (
    branch_id bigint NOT NULL REFERENCES branches(id),
    kind text NOT NULL,
    item_id bigint NOT NULL,
    pk bigint NOT NULL,
    payload jsonb NOT NULL,
    seq bigint NOT NULL,
    PRIMARY KEY (branch_id, kind, item_id)
);
CREATE TABLE owner (
    id int PRIMARY KEY CHECK (id = 1),
    password_hash text NOT NULL,
    changed_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE owner_sessions (
    token_hash text PRIMARY KEY,
    expires_at timestamptz NOT NULL
);
)SQL",
    // The change log is read in id order and looked up by identity only: the identity index
    // is its one index, one write less per change.
    R"SQL(
ALTER TABLE changes DROP CONSTRAINT changes_pkey;
)SQL",
};

std::string num(long long v)
{
    return std::to_string(v);
}

std::string real_text(double v)
{
    char buf[64];
    // 17 significant digits are enough to read the same double back: 0.1 becomes
    // 0.10000000000000001 and returns as 0.1.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string random_token()
{
    // 32 random bytes give 44 base64url characters with one '=' of padding, so a token has 43,
    // well under the limit in owner_session_valid(). Without padding it can go into a header or a
    // cookie as it is.
    QByteArray t = crypto::base64url_encode(crypto::random_bytes(32));
    while (t.endsWith('='))
        t.chop(1);
    return t.toStdString();
}

bool is_identifier(const std::string& s)
{
    // 63 bytes is PostgreSQL's usual limit for a name. Letters are judged by isalpha(); the cast
    // to unsigned char is needed because a negative char would be undefined there.
    if (s.empty() || s.size() > 63)
        return false;
    if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_'))
        return false;
    return std::all_of(s.begin(), s.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
    });
}

bool is_digits(const std::string& s)
{
    // 18 digits at most, so the largest value, 999999999999999999, fits a long long and the
    // std::stoll() calls that follow this check cannot overflow. A sign or a space is refused.
    return !s.empty() && s.size() <= 18 &&
           std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// ------------------------------------------------------------------------------------------
// Broadcasting.

// Appends one change to a branch's feed. The branch row lock taken by the counter keeps the
// numbers of one branch committed in order, so a reader never skips a number still in flight.
long long queue(pg::Connection& c,
                long long branch_id,
                const std::string& table,
                const std::string& op,
                long long pk,
                const json& payload,
                const std::vector<long long>& requires_rows)
{
    // The lock lasts until the caller's transaction ends, so callers must hold one: alone, this
    // number would be committed before its feed row exists. The branch must exist, as the first
    // row is read without a test.
    const pg::Result r =
        c.exec("UPDATE branches SET feed_seq = feed_seq + 1 WHERE id = $1 RETURNING feed_seq", {num(branch_id)});
    const long long seq = r.integer(0, 0);
    // Written as a PostgreSQL array literal: rows 3 and 7 give "{3,7}", none gives "{}", which
    // makes the entry unconditional in pull().
    std::string req = "{";
    for (std::size_t i = 0; i < requires_rows.size(); ++i)
        req += (i ? "," : "") + num(requires_rows[i]);
    req += "}";
    c.exec("INSERT INTO feed (branch_id, seq, table_name, op, pk, payload, requires) "
           "VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7::bigint[])",
           {num(branch_id), num(seq), table, op, num(pk),
            payload.is_null() ? pg::Param() : pg::Param(payload.dump()), req});
    // The mirror of the branch shows what it is about to receive.
    if (op == "D") {
        c.exec("DELETE FROM branch_rows WHERE branch_id = $1 AND table_name = $2 AND pk = $3",
               {num(branch_id), table, num(pk)});
    } else {
        // The payload names the row by `pk` only, so the id is added for the mirror. On conflict
        // the two objects are merged: keys sent by headquarters win, and the branch's other
        // columns, such as its stock, stay.
        json row = payload;
        row["id"] = pk;
        c.exec("INSERT INTO branch_rows (branch_id, table_name, pk, data) VALUES ($1, $2, $3, $4::jsonb) "
               "ON CONFLICT (branch_id, table_name, pk) DO UPDATE SET data = branch_rows.data || EXCLUDED.data, "
               "changed_at = now()",
               {num(branch_id), table, num(pk), row.dump()});
    }
    return seq;
}

// The row a branch should have for one central item. requires_rows lists the branch's product rows
// it refers to; pull() holds the entry back when one of them is missing.
struct Desired {
    long long pk = 0;
    json payload;
    std::vector<long long> requires_rows;
};

// What was last queued for an item at a branch: the row addressed, the values, and the feed number
// by which converge() can tell whether the branch has received it.
struct Sent {
    long long pk = 0;
    json payload;
    long long seq = 0;
};

std::optional<Sent> sent_state(pg::Connection& c, long long branch_id, const char* kind, long long item)
{
    const pg::Result r = c.exec("SELECT pk, payload::text, seq FROM broadcast_state "
                                "WHERE branch_id = $1 AND kind = $2 AND item_id = $3",
                                {num(branch_id), std::string(kind), num(item)});
    if (r.rows() == 0)
        return std::nullopt;
    return Sent{r.integer(0, 0), json::parse(r.text(0, 1)), r.integer(0, 2)};
}

// The branch's product row for a barcode: the one headquarters already addresses when it
// still exists (its barcode may have been changed centrally), else the lowest id carrying it.
std::optional<long long> branch_product(pg::Connection& c,
                                        long long branch_id,
                                        const std::string& barcode,
                                        std::optional<long long> product_id)
{
    // The join with branch_rows drops a remembered row that the branch has since deleted; the
    // search by barcode then takes over.
    if (product_id) {
        const pg::Result r = c.exec(
            "SELECT s.pk FROM broadcast_state s JOIN branch_rows r ON r.branch_id = s.branch_id "
            "AND r.table_name = 'medicaments' AND r.pk = s.pk "
            "WHERE s.branch_id = $1 AND s.kind = 'product' AND s.item_id = $2",
            {num(branch_id), num(*product_id)});
        if (r.rows() > 0)
            return r.integer(0, 0);
    }
    const pg::Result r = c.exec("SELECT pk FROM branch_rows WHERE branch_id = $1 AND table_name = 'medicaments' "
                                "AND data->>'code_barre' = $2 ORDER BY pk LIMIT 1",
                                {num(branch_id), barcode});
    if (r.rows() == 0)
        return std::nullopt;
    // The lowest id makes the choice stable when several rows carry the same barcode: with rows 12
    // and 40, each call gives 12.
    return r.integer(0, 0);
}

std::optional<long long> product_id_of(pg::Connection& c, const std::string& barcode)
{
    const pg::Result r = c.exec("SELECT id FROM products WHERE code_barre = $1", {barcode});
    if (r.rows() == 0)
        return std::nullopt;
    return r.integer(0, 0);
}

// Brings one central item at one branch to `want`: queues what differs from what was last
// queued, and records it. Rows headquarters created (negative ids) are deleted when the item
// goes; rows of the branch's own are never deleted.
void converge(pg::Connection& c,
              long long branch_id,
              const char* kind,
              long long item,
              const std::string& table,
              const std::optional<Desired>& want,
              bool reimpose)
{
    // The remembered state, not the mirror, is the base of comparison, so running this again with
    // the same wish queues nothing. It is what makes the reconcile functions harmless to repeat.
    const std::optional<Sent> sent = sent_state(c, branch_id, kind, item);
    if (!want) {
        if (sent) {
            // A positive id is the branch's own row: headquarters stops following it but leaves it
            // there with its last values.
            if (sent->pk < 0)
                queue(c, branch_id, table, "D", sent->pk, nullptr, {});
            c.exec("DELETE FROM broadcast_state WHERE branch_id = $1 AND kind = $2 AND item_id = $3",
                   {num(branch_id), std::string(kind), num(item)});
        }
        return;
    }
    // Three causes: never sent, now another row, or other values. The empty payload that
    // set_product() stores when a barcode changes differs from any wish, so it leads to a sending.
    bool needed = !sent || sent->pk != want->pk || sent->payload != want->payload;
    if (!needed && reimpose) {
        // The branch changed a value headquarters owns after it had received it: send it again.
        const pg::Result r = c.exec(
            "SELECT (SELECT data FROM branch_rows WHERE branch_id = b.id AND table_name = $2 AND pk = $3) @> $4::jsonb, "
            "b.pulled_cursor >= $5 FROM branches b WHERE b.id = $1",
            {num(branch_id), table, num(want->pk), want->payload.dump(), num(sent->seq)});
        // The mirror must differ and the branch must have pulled past the last sending. With price
        // 12.5 sent as number 40 and the branch now showing 13, a cursor of 41 sends again; a
        // cursor of 39 does not, since number 40 is still on its way. A row missing from the
        // mirror gives NULL, which is neither, and sends nothing.
        needed = r.rows() > 0 && r.text(0, 0) == "f" && r.text(0, 1) == "t";
    }
    if (!needed)
        return;
    // When the target moves from a row made by headquarters to another, say from -7 to the
    // branch's own 12, the old one is deleted first. The lower feed number ensures that the branch
    // sees the deletion before the new values.
    if (sent && sent->pk != want->pk && sent->pk < 0)
        queue(c, branch_id, table, "D", sent->pk, nullptr, {});
    // "U" serves new rows as well as changed ones. The number returned is stored with the payload,
    // so later calls can compare it with the branch's cursor.
    const long long seq = queue(c, branch_id, table, "U", want->pk, want->payload, want->requires_rows);
    c.exec("INSERT INTO broadcast_state (branch_id, kind, item_id, pk, payload, seq) VALUES ($1, $2, $3, $4, $5::jsonb, $6) "
           "ON CONFLICT (branch_id, kind, item_id) DO UPDATE SET pk = EXCLUDED.pk, payload = EXCLUDED.payload, "
           "seq = EXCLUDED.seq",
           {num(branch_id), std::string(kind), num(item), num(want->pk), want->payload.dump(), num(seq)});
}

json nullable_text(const pg::Result& r, int row, int col)
{
    // The key stays in the payload with a JSON null, unlike a product's name or price, which is
    // left out when unset.
    return r.is_null(row, col) ? json(nullptr) : json(r.text(row, col));
}

void reconcile_product(pg::Connection& c, long long branch_id, long long product_id)
{
    const pg::Result p = c.exec("SELECT code_barre, nom, prix_vente FROM products WHERE id = $1", {num(product_id)});
    if (p.rows() == 0)
        return;
    // Stays empty when the branch does not carry the product. Headquarters does not create
    // products at a branch, so converge() then only forgets what it remembered.
    std::optional<Desired> want;
    if (const auto pk = branch_product(c, branch_id, p.text(0, 0), product_id)) {
        Desired d;
        d.pk = *pk;
        d.payload = json::object();
        d.payload["code_barre"] = p.text(0, 0);
        // A name or price not set centrally is left out, so the branch keeps its own value and a
        // later change of it there is not overwritten.
        if (!p.is_null(0, 1))
            d.payload["nom"] = p.text(0, 1);
        if (!p.is_null(0, 2))
            d.payload["prix_vente"] = p.real(0, 2);
        d.requires_rows = {*pk};
        want = d;
    }
    // The last argument is true only for products: a branch that changes a central name, barcode
    // or price gets it back. Promotions and rules are sent again only when the central side
    // changes.
    converge(c, branch_id, "product", product_id, "medicaments", want, true);
}

void reconcile_promotion(pg::Connection& c, long long branch_id, long long promo_id)
{
    const pg::Result p = c.exec("SELECT code_barre, kind, value, date_debut, date_fin, actif, remarques, deleted "
                                "FROM promotions WHERE id = $1",
                                {num(promo_id)});
    if (p.rows() == 0)
        return;
    std::optional<Desired> want;
    // A deleted promotion leaves `want` empty, as does a branch without the product; converge()
    // then withdraws the row it had sent.
    if (p.text(0, 7) == "f") {
        if (const auto m = branch_product(c, branch_id, p.text(0, 0), product_id_of(c, p.text(0, 0)))) {
            Desired d;
            // The id is derived from the central one, so the same promotion addresses the same row
            // at each call and an edit updates it in place.
            d.pk = branch_side_id(promo_id);
            d.payload = {{"medicament_id", *m},
                         {"kind", p.text(0, 1)},
                         {"value", p.real(0, 2)},
                         {"date_debut", nullable_text(p, 0, 3)},
                         {"date_fin", nullable_text(p, 0, 4)},
                         {"actif", p.text(0, 5) == "t" ? 1 : 0},
                         {"remarques", nullable_text(p, 0, 6)},
                         {"pharmacy_id", 1}};
            // The payload points to the branch's product row; if that row is deleted before the
            // pull, the entry is not handed out.
            d.requires_rows = {*m};
            want = d;
        }
    }
    converge(c, branch_id, "promotion", promo_id, "promotions", want, false);
}

void reconcile_interaction(pg::Connection& c, long long branch_id, long long rule_id)
{
    const pg::Result p = c.exec("SELECT barcode_a, barcode_b, severity, description, deleted FROM interactions "
                                "WHERE id = $1",
                                {num(rule_id)});
    if (p.rows() == 0)
        return;
    std::optional<Desired> want;
    if (p.text(0, 4) == "f") {
        const auto a = branch_product(c, branch_id, p.text(0, 0), product_id_of(c, p.text(0, 0)));
        const auto b = branch_product(c, branch_id, p.text(0, 1), product_id_of(c, p.text(0, 1)));
        // Both products must be at the branch: a rule with one side missing would point to nothing
        // there. When one disappears, the rule is withdrawn if headquarters created it.
        if (a && b) {
            Desired d;
            d.pk = branch_side_id(rule_id);
            // A rule of the branch's own for the same pair is taken over: the pair is unique there.
            const pg::Result own =
                c.exec("SELECT pk FROM branch_rows WHERE branch_id = $1 AND table_name = 'interactions' AND pk > 0 "
                       "AND data->'med_a_id' = to_jsonb($2::bigint) AND data->'med_b_id' = to_jsonb($3::bigint) "
                       "ORDER BY pk LIMIT 1",
                       {num(branch_id), num(*a), num(*b)});
            // With central rule 7 and a branch rule 12 for the same two products, the payload goes
            // to row 12 and no second row is made. converge() removes a row sent earlier under the
            // central id.
            if (own.rows() > 0)
                d.pk = own.integer(0, 0);
            d.payload = {{"med_a_id", *a},
                         {"med_b_id", *b},
                         {"severity", p.text(0, 2)},
                         {"description", nullable_text(p, 0, 3)},
                         {"pharmacy_id", 1}};
            d.requires_rows = {*a, *b};
            want = d;
        }
    }
    converge(c, branch_id, "interaction", rule_id, "interactions", want, false);
}

std::vector<long long> active_branches(pg::Connection& c)
{
    // Revoked branches get no more entries. The fixed order means that two edits running together
    // lock the branch rows in the same order, so they wait for each other and do not deadlock on
    // them.
    const pg::Result r = c.exec("SELECT id FROM branches WHERE revoked_at IS NULL ORDER BY id");
    std::vector<long long> ids;
    for (int i = 0; i < r.rows(); ++i)
        ids.push_back(r.integer(i, 0));
    return ids;
}

// Everything central that concerns these barcodes, brought up to date at one branch.
void reconcile_barcodes(pg::Connection& c, long long branch_id, const std::vector<std::string>& barcodes)
{
    if (barcodes.empty())
        return;
    // The whole list travels as one JSON parameter, so the statement stays the same for any number
    // of barcodes.
    const std::string list = json(barcodes).dump();
    const pg::Result r = c.exec(
        "WITH b AS (SELECT jsonb_array_elements_text($1::jsonb) AS code) "
        "SELECT 'product', id FROM products WHERE code_barre IN (SELECT code FROM b) "
        "UNION ALL SELECT 'promotion', id FROM promotions WHERE code_barre IN (SELECT code FROM b) "
        "UNION ALL SELECT 'interaction', id FROM interactions "
        "WHERE barcode_a IN (SELECT code FROM b) OR barcode_b IN (SELECT code FROM b) ORDER BY 1 DESC, 2",
        {list});
    // An item comes up once here even when several of its barcodes are in the list, because each
    // part of the query filters its own table. The calls are cheap when nothing changed:
    // converge() compares and returns.
    for (int i = 0; i < r.rows(); ++i) {
        const std::string kind = r.text(i, 0);
        const long long id = r.integer(i, 1);
        if (kind == "product")
            reconcile_product(c, branch_id, id);
        else if (kind == "promotion")
            reconcile_promotion(c, branch_id, id);
        else
            reconcile_interaction(c, branch_id, id);
    }
}

void check_text(const std::string& what, const std::string& v, std::size_t max = 500)
{
    // The limit counts bytes and not letters: in UTF-8 "é" counts for two. An empty text passes,
    // so callers that need one test it themselves.
    if (v.size() > max || v.find('\0') != std::string::npos)
        throw Refused(400, what + " invalide.");
}

void check_date(const std::optional<std::string>& d)
{
    if (!d)
        return;
    const QDate day = QDate::fromString(QString::fromStdString(*d), Qt::ISODate);
    // No date is allowed and means no limit on that side. The fixed ten-character form also lets
    // set_promotion() compare two dates as plain texts. The refused value is cut to 20 bytes in
    // the message.
    if (d->size() != 10 || !day.isValid())
        throw Refused(400, "Date invalide (AAAA-MM-JJ attendu) : " + d->substr(0, 20));
}

std::string bcrypt_hash(const std::string& password)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Cost 12 means 2^12 = 4096 rounds, which makes each guess slow on purpose. With no bytes
    // passed in, the library draws the salt itself.
    if (!crypt_gensalt_rn("$2b$", 12, nullptr, 0, setting, sizeof setting))
        throw std::runtime_error("bcrypt: sel impossible");
    crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char* h = crypt_r(password.c_str(), setting, &data);
    // crypt_r() may report failure by a text starting with '*' as well as by a null pointer;
    // storing that text would leave an account no password can open.
    if (!h || h[0] == '*')
        throw std::runtime_error("bcrypt: hachage impossible");
    return h;
}

bool bcrypt_verify(const std::string& password, const std::string& hash)
{
    crypt_data data;
    std::memset(&data, 0, sizeof data);
    // The stored hash also serves as the setting, since it starts with the method, the cost and
    // the salt. An older hash with another cost would therefore still verify.
    const char* h = crypt_r(password.c_str(), hash.c_str(), &data);
    // The lengths are compared first because CRYPTO_memcmp() reads hash.size() bytes from both
    // sides. It takes the same time wherever the first difference is.
    return h && h[0] != '*' && std::strlen(h) == hash.size() && CRYPTO_memcmp(h, hash.data(), hash.size()) == 0;
}

// A rule headquarters queued for a pair the branch has meanwhile given a rule of its own: the
// pair is unique at the branch, so the change goes to the branch's rule instead, from now on.
void take_over_own_rule(pg::Connection& c, long long branch_id, long long seq, json& ch)
{
    const json& p = ch["payload"];
    // An entry without both product ids cannot be matched to a pair and is handed out unchanged.
    if (!p.is_object() || !p.contains("med_a_id") || !p.contains("med_b_id"))
        return;
    const pg::Result own = c.exec("SELECT pk FROM branch_rows WHERE branch_id = $1 AND table_name = 'interactions' "
                                  "AND pk > 0 AND data->'med_a_id' = $2::jsonb AND data->'med_b_id' = $3::jsonb "
                                  "ORDER BY pk LIMIT 1",
                                  {num(branch_id), p["med_a_id"].dump(), p["med_b_id"].dump()});
    if (own.rows() == 0)
        return;
    const long long hq_pk = ch["pk"].get<long long>();
    const long long pk = own.integer(0, 0);
    // Opened here because pull() runs outside a transaction; a caller that already held one could
    // not use this function as it is. Feed, remembered state and mirror must change together, or
    // the next reconcile would address the old row.
    pg::Transaction tx(c);
    c.exec("UPDATE feed SET pk = $3 WHERE branch_id = $1 AND seq = $2", {num(branch_id), num(seq), num(pk)});
    c.exec("UPDATE broadcast_state SET pk = $3 WHERE branch_id = $1 AND kind = 'interaction' AND pk = $2",
           {num(branch_id), num(hq_pk), num(pk)});
    // The mirror row queued under the headquarters id goes away, since the branch will not create
    // it. If -7 was queued and the branch has rule 12, feed and state now say 12 and row -7 is
    // gone.
    c.exec("DELETE FROM branch_rows WHERE branch_id = $1 AND table_name = 'interactions' AND pk = $2",
           {num(branch_id), num(hq_pk)});
    tx.commit();
    // Changed only after the commit, so the page names the new row only when the database does
    // too.
    ch["pk"] = pk;
}

} // namespace

std::string sha256_hex(const std::string& text)
{
    return crypto::sha256_hex(QByteArray::fromStdString(text)).toStdString();
}

int migrate(pg::Connection& c)
{
    // Everything runs in one transaction, and PostgreSQL also rolls back table changes: if a
    // migration fails, the database stays at its former version.
    pg::Transaction tx(c);
    // One migrator at a time, whichever process runs it.
    c.exec("SELECT pg_advisory_xact_lock(7301)");
    c.exec("CREATE TABLE IF NOT EXISTS hq_schema (version int NOT NULL)");
    const pg::Result r = c.exec("SELECT version FROM hq_schema");
    // The version is the number of migrations already applied, and so the index of the next one.
    // At version 1 with two entries, only MIGRATIONS[1] runs and the result is 2.
    int version = r.rows() > 0 ? int(r.integer(0, 0)) : 0;
    if (r.rows() == 0)
        c.exec("INSERT INTO hq_schema (version) VALUES (0)");
    const int latest = int(std::size(MIGRATIONS));
    // A newer schema is refused before anything is touched, because this program does not know its
    // tables.
    if (version > latest)
        throw Refused(409, "La base HQ vient d'une version plus récente d'apothix-hq (schéma " + num(version) + ").");
    for (; version < latest; ++version)
        c.script(MIGRATIONS[version]);
    c.exec("UPDATE hq_schema SET version = $1", {num(version)});
    tx.commit();
    return version;
}

NewBranch add_branch(pg::Connection& c, const std::string& name, long long pharmacy_id)
{
    if (name.empty() || name.size() > 200 || name.find('\0') != std::string::npos)
        throw Refused(400, "Nom de branche invalide.");
    if (pharmacy_id < 0)
        throw Refused(400, "pharmacy_id invalide.");
    NewBranch nb;
    // The clear token exists only in the returned value; the table keeps its SHA-256. A lost token
    // cannot be read back from the database.
    nb.token = random_token();
    pg::Transaction tx(c);
    // This mode excludes other writers and itself but lets reads go on. Without it, two calls
    // could both read the same maximum or both find a number free.
    c.exec("LOCK TABLE branches IN SHARE ROW EXCLUSIVE MODE");
    // 0 asks for the next number: with 1, 2 and 5 in use it is 6. Gaps are not filled, and revoked
    // branches count, so their numbers are not given out again.
    if (pharmacy_id == 0)
        pharmacy_id = c.exec("SELECT COALESCE(MAX(pharmacy_id), 0) + 1 FROM branches").integer(0, 0);
    else if (c.exec("SELECT 1 FROM branches WHERE pharmacy_id = $1", {num(pharmacy_id)}).rows() > 0)
        throw Refused(409, "pharmacy_id " + num(pharmacy_id) + " déjà attribué.");
    const pg::Result r = c.exec("INSERT INTO branches (pharmacy_id, name, token_hash) VALUES ($1, $2, $3) "
                                "RETURNING id, to_char(created_at, 'YYYY-MM-DD HH24:MI:SS')",
                                {num(pharmacy_id), name, sha256_hex(nb.token)});
    tx.commit();
    nb.branch.id = r.integer(0, 0);
    nb.branch.pharmacy_id = pharmacy_id;
    nb.branch.name = name;
    nb.branch.created_at = r.text(0, 1);
    return nb;
}

std::vector<Branch> list_branches(pg::Connection& c)
{
    const pg::Result r = c.exec(
        "SELECT id, pharmacy_id, name, revoked_at IS NOT NULL, to_char(created_at, 'YYYY-MM-DD HH24:MI:SS'), "
        "COALESCE(to_char(last_push_at, 'YYYY-MM-DD HH24:MI:SS'), ''), "
        "COALESCE(to_char(last_pull_at, 'YYYY-MM-DD HH24:MI:SS'), '') FROM branches ORDER BY pharmacy_id");
    std::vector<Branch> out;
    // Branch is filled by position, so the columns of the query must keep the order of its fields.
    // A push or pull that has not happened yet arrives as an empty text.
    for (int i = 0; i < r.rows(); ++i)
        out.push_back({r.integer(i, 0), r.integer(i, 1), r.text(i, 2), r.text(i, 3) == "t", r.text(i, 4), r.text(i, 5),
                       r.text(i, 6)});
    return out;
}

bool revoke_branch(pg::Connection& c, long long pharmacy_id)
{
    // COALESCE keeps the date of the first revocation. Revoking twice still returns true, because
    // the row is matched; false means that no branch has this number.
    return c.exec("UPDATE branches SET revoked_at = COALESCE(revoked_at, now()) WHERE pharmacy_id = $1",
                  {num(pharmacy_id)})
               .affected() > 0;
}

Branch authenticate(pg::Connection& c, const std::string& bearer_token, const std::string& pharmacy_header)
{
    if (bearer_token.empty())
        throw Refused(401, "Jeton absent.");
    // The lookup goes by hash, as only the hash is stored. The statement is prepared because this
    // runs on every branch request.
    const pg::Result r = c.exec_prepared(
        "authenticate", "SELECT id, pharmacy_id, name, revoked_at IS NOT NULL FROM branches WHERE token_hash = $1",
        {sha256_hex(bearer_token)});
    if (r.rows() == 0)
        throw Refused(401, "Jeton inconnu.");
    if (r.text(0, 3) == "t")
        throw Refused(401, "Jeton révoqué.");
    Branch b;
    b.id = r.integer(0, 0);
    b.pharmacy_id = r.integer(0, 1);
    b.name = r.text(0, 2);
    // The header must name the token's own pharmacy, so a branch set up with another's token is
    // stopped before it mixes their rows. is_digits() comes first because std::stoll() would throw
    // on other text.
    if (!is_digits(pharmacy_header) || std::stoll(pharmacy_header) != b.pharmacy_id)
        throw Refused(403, "Ce jeton n'appartient pas à la pharmacie " + pharmacy_header.substr(0, 20) + ".");
    return b;
}

json parse_push(const std::string& body)
{
    // The `false` turns parse exceptions off; invalid text gives a discarded value, answered with
    // 400.
    const json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded())
        throw Refused(400, "Corps illisible : JSON invalide.");
    if (!doc.is_object() || !doc.contains("changes") || !doc["changes"].is_array())
        throw Refused(400, "Corps invalide : {\"changes\": [...]} attendu.");
    const json& list = doc["changes"];
    // Checked before the changes are looked at, so an oversized batch costs no further work.
    if (list.size() > MAX_BATCH_CHANGES)
        throw Refused(413, "Lot trop grand : " + num(static_cast<long long>(list.size())) + " modifications (au plus " +
                               num(static_cast<long long>(MAX_BATCH_CHANGES)) + ").");
    json out = json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Counted from 1 for the reader: the first change in the list is "Modification 1". One bad
        // change refuses the whole batch, and nothing has been stored at this point.
        const std::string where = "Modification " + num(static_cast<long long>(i + 1)) + " : ";
        sync_protocol::OutgoingChange ch;
        try {
            ch = sync_protocol::outgoing_from_json(list[i]);
        } catch (const sync_protocol::ProtocolError& e) {
            throw Refused(400, where + e.message().toStdString());
        }
        if (!sync_protocol::is_shared_table(ch.table))
            throw Refused(400, where + "table inconnue.");
        const std::string ts = ch.branch_ts.toStdString();
        if (ts.size() > 64 || ts.find('\0') != std::string::npos)
            throw Refused(400, where + "branch_ts invalide.");
        // Stays null for a deletion. For "I" and "U" an object is required, since store_push()
        // writes it to the mirror, where the data column may not be null.
        json payload = nullptr;
        if (ch.op == QLatin1String("D")) {
            if (ch.payload)
                throw Refused(400, where + "une suppression ne porte pas de payload.");
        } else {
            if (!ch.payload)
                throw Refused(400, where + "payload objet attendu.");
            if (ch.payload->size() > 500)
                throw Refused(400, where + "trop de colonnes.");
            for (auto it = ch.payload->begin(); it != ch.payload->end(); ++it) {
                // Column names come from the branch, so they are held to letters, digits and
                // underscore, 63 at most; "prix vente" is refused because of the space.
                if (!is_identifier(it.key()))
                    throw Refused(400, where + "nom de colonne invalide.");
                const json& v = it.value();
                if (v.is_object() || v.is_array())
                    throw Refused(400, where + "valeur non scalaire dans « " + it.key() + " ».");
                // PostgreSQL text cannot hold NUL.
                if (v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos)
                    throw Refused(400, where + "caractère NUL dans « " + it.key() + " ».");
            }
            payload = *ch.payload;
        }
        // The positions are a contract with store_push(): 0 table, 1 operation, 2 row, 3 pharmacy,
        // 4 branch time, 5 payload. Its SQL reads them by number, so a change here needs one
        // there.
        out.push_back(json::array(
            {ch.table.toStdString(), ch.op.toStdString(), ch.pk, ch.branch_pharmacy_id, ts, std::move(payload)}));
    }
    return out;
}

long long store_push(pg::Connection& c, const Branch& b, const json& changes)
{
    // One record per identity: a resent change is the same change, the later copy has the
    // fresher state.
    std::map<std::tuple<std::string, std::string, long long, std::string>, std::size_t> first_of;
    json records = json::array();
    std::vector<std::string> barcodes;
    std::set<std::string> seen_codes;
    for (const json& ch : changes) {
        // Table, operation, row and branch time: together with the branch, the columns of the
        // unique constraint on `changes`. PostgreSQL refuses to update one row twice in a single
        // INSERT ... ON CONFLICT, so duplicates must go before the statement runs.
        const auto key = std::make_tuple(ch[0].get<std::string>(), ch[1].get<std::string>(), ch[2].get<long long>(),
                                         ch[4].get<std::string>());
        const auto [it, fresh] = first_of.emplace(key, records.size());
        // A later copy takes the place of the first: if changes 0 and 3 are the same, record 0
        // gets the content of change 3 and the list does not grow.
        if (fresh)
            records.push_back(ch);
        else
            records[it->second] = ch;
        // Only product rows with a barcode can bring central data into play. A deletion has a null
        // payload and is passed over. The set keeps each barcode once, in order of arrival.
        if (ch[0] == "medicaments" && ch[5].is_object()) {
            const auto code = ch[5].find("code_barre");
            if (code != ch[5].end() && code->is_string() && !code->get_ref<const std::string&>().empty() &&
                seen_codes.insert(code->get<std::string>()).second)
                barcodes.push_back(code->get<std::string>());
        }
    }
    // One statement: the change log, the branch's current rows (the last change of each row
    // decides) and the push time, all or nothing.
    static const char* const STORE =
        "WITH e AS (SELECT t.e, t.n FROM jsonb_array_elements($2::jsonb) WITH ORDINALITY AS t(e, n)), "
        "seen AS (UPDATE branches SET last_push_at = now() WHERE id = $1), "
        "logged AS (INSERT INTO changes (branch_id, table_name, op, pk, branch_pharmacy_id, branch_ts, payload) "
        "  SELECT $1, e->>0, e->>1, (e->>2)::bigint, (e->>3)::bigint, e->>4, NULLIF(e->5, 'null'::jsonb) FROM e ORDER BY n "
        "  ON CONFLICT (branch_id, table_name, op, pk, branch_ts) DO UPDATE SET payload = EXCLUDED.payload "
        "  WHERE changes.payload IS DISTINCT FROM EXCLUDED.payload), "
        "last AS (SELECT DISTINCT ON (e->>0, (e->>2)::bigint) e->>0 AS t, (e->>2)::bigint AS pk, e->>1 AS op, "
        "  e->5 AS payload FROM e ORDER BY e->>0, (e->>2)::bigint, n DESC), "
        "kept AS (INSERT INTO branch_rows (branch_id, table_name, pk, data) SELECT $1, t, pk, payload FROM last "
        "  WHERE op <> 'D' ON CONFLICT (branch_id, table_name, pk) DO UPDATE SET data = EXCLUDED.data, changed_at = now()), "
        "gone AS (DELETE FROM branch_rows r USING last WHERE r.branch_id = $1 AND last.op = 'D' "
        "  AND r.table_name = last.t AND r.pk = last.pk) "
        "SELECT 1";
    // The batch is one JSON parameter, numbered by ORDINALITY. For a row updated and then deleted,
    // `last` keeps the deletion alone, so `gone` removes it and `kept` does not write it. Here the
    // mirror row is replaced whole, while queue() merges into it. The parts run in full although
    // the final SELECT reads none of them.
    const std::vector<pg::Param> params = {num(b.id), records.dump()};
    // A single statement is atomic by itself, so a push without barcodes, such as one of sales
    // only, saves the extra BEGIN and COMMIT.
    if (barcodes.empty()) {
        c.exec_prepared("store_push", STORE, params);
        return static_cast<long long>(changes.size());
    }
    // Catalogue rows may call for broadcasts: they are queued in the same transaction.
    pg::Transaction tx(c);
    c.exec_prepared("store_push", STORE, params);
    // Comes after the store because the reconcile functions look for products in the mirror just
    // written. A product new to this branch thus gets its central price, promotions and rules in
    // the same transaction.
    reconcile_barcodes(c, b.id, barcodes);
    tx.commit();
    // Counts what the branch sent, repeated copies included, so 5 changes of which 2 are the same
    // give 5.
    return static_cast<long long>(changes.size());
}

std::pair<long long, int> parse_page_query(const std::optional<std::string>& since,
                                           const std::optional<std::string>& limit)
{
    long long s = 0;
    if (since) {
        // Digits only, so a negative cursor is refused. Without the parameter the feed is read
        // from its start, as the numbers begin at 1.
        if (!is_digits(*since))
            throw Refused(400, "Paramètre « since » invalide : entier positif attendu.");
        s = std::stoll(*since);
    }
    int l = 500;
    if (limit) {
        if (!is_digits(*limit) || std::stoll(*limit) < 1)
            throw Refused(400, "Paramètre « limit » invalide : entier strictement positif attendu.");
        // Too large a limit is lowered to MAX_PAGE and not refused. The minimum is taken before
        // the conversion, so an 18-digit number cannot overflow the int.
        l = int(std::min<long long>(std::stoll(*limit), MAX_PAGE));
    }
    return {s, l};
}

Page pull(pg::Connection& c, const Branch& b, long long since, int limit)
{
    Page page;
    // An empty page returns the cursor it was given, so the branch stays where it is. The stored
    // cursor takes the greater value below, so asking again from an older point does not lower it.
    page.next_cursor = since;
    // The branch has applied everything up to `since`.
    c.exec_prepared("pulled",
                    "UPDATE branches SET last_pull_at = now(), pulled_cursor = GREATEST(pulled_cursor, $2) WHERE id = $1",
                    {num(b.id), num(since)});
    // A broadcast to a product the branch has deleted since is left out: the branch could not apply it.
    const pg::Result r = c.exec_prepared(
        "page",
        "SELECT f.seq, f.table_name, f.op, f.pk, f.payload::text FROM feed f "
        "WHERE f.branch_id = $1 AND f.seq > $2 AND NOT EXISTS (SELECT 1 FROM unnest(f.requires) AS q(pk) "
        "WHERE NOT EXISTS (SELECT 1 FROM branch_rows r WHERE r.branch_id = f.branch_id "
        "AND r.table_name = 'medicaments' AND r.pk = q.pk)) ORDER BY f.seq LIMIT $3",
        {num(b.id), num(since), num(limit + 1)});
    // One row more than asked was read, only to learn whether there is a next page. With a limit
    // of 500, 501 rows give 500 changes and `more` true; exactly 500 give `more` false.
    const int n = std::min(r.rows(), limit);
    for (int i = 0; i < n; ++i) {
        json ch = {{"table", r.text(i, 1)}, {"op", r.text(i, 2)}, {"pk", r.integer(i, 3)}};
        ch["payload"] = r.is_null(i, 4) ? json(nullptr) : json::parse(r.text(i, 4));
        // A negative id marks a rule created by headquarters. The branch may have added its own
        // rule for the pair after this was queued, so the check is made again at the moment of
        // sending.
        if (ch["table"] == "interactions" && ch["op"] == "U" && ch["pk"].get<long long>() < 0)
            take_over_own_rule(c, b.id, r.integer(i, 0), ch);
        page.changes.push_back(std::move(ch));
        // The cursor takes the number of the last change sent, so it may pass entries that were
        // left out: of 4, 5 and 6, with 5 held back, the page has 4 and 6 and ends at 6.
        page.next_cursor = r.integer(i, 0);
    }
    page.more = r.rows() > limit;
    return page;
}

Trimmed trim_log(pg::Connection& c, int days)
{
    // Tested before the transaction opens; the minimum keeps a small number from wiping recent
    // history.
    if (days < MIN_RETENTION_DAYS)
        throw Refused(400, "Rétention trop courte : au moins " + num(MIN_RETENTION_DAYS) + " jours.");
    Trimmed t;
    // Both logs are trimmed together or not at all. Age alone is not enough in either: an entry
    // the branch has not confirmed stays however old it is, and so does the newest change of each
    // row. Rows of `changes` are found by ctid because its primary key was dropped.
    pg::Transaction tx(c);
    // A broadcast change is gone once its branch's cursor is past it (the branch applied it).
    t.feed = c.exec("WITH gone AS (DELETE FROM feed f USING branches b WHERE f.branch_id = b.id "
                    "AND f.seq <= b.pulled_cursor AND f.created_at < now() - make_interval(days => $1::int) "
                    "RETURNING 1) SELECT count(*) FROM gone",
                    {num(days)})
                 .integer(0, 0);
    // Of the changes a branch pushed, the newest of each row stays, whatever its age.
    t.changes = c.exec("WITH ranked AS (SELECT ctid AS row_id, received_at, row_number() OVER (PARTITION BY "
                       "branch_id, table_name, pk ORDER BY id DESC) AS newer FROM changes), "
                       "gone AS (DELETE FROM changes WHERE ctid IN (SELECT row_id FROM ranked WHERE newer > 1 "
                       "AND received_at < now() - make_interval(days => $1::int)) RETURNING 1) "
                       "SELECT count(*) FROM gone",
                       {num(days)})
                    .integer(0, 0);
    tx.commit();
    return t;
}

long long set_product(pg::Connection& c, const ProductEdit& e)
{
    // Only the barcode is required. A field not given leaves the stored value as it is, so this
    // can set a price without knowing the name, but cannot clear either of them.
    if (e.barcode.empty())
        throw Refused(400, "Code-barres requis.");
    check_text("Code-barres", e.barcode, 64);
    if (e.name) {
        check_text("Nom", *e.name);
        if (e.name->empty())
            throw Refused(400, "Nom vide.");
    }
    if (e.new_barcode) {
        check_text("Code-barres", *e.new_barcode, 64);
        if (e.new_barcode->empty())
            throw Refused(400, "Nouveau code-barres vide.");
    }
    // isfinite() is needed on its own: NaN would slip through both comparisons, as each is false
    // for it. 0 is an accepted price.
    if (e.price && (!std::isfinite(*e.price) || *e.price < 0 || *e.price > 1e9))
        throw Refused(400, "Prix de vente invalide.");
    pg::Transaction tx(c);
    // Creates the product or updates it, and returns the id in both cases. COALESCE keeps the old
    // name or price where the parameter is NULL.
    const pg::Result r = c.exec(
        "INSERT INTO products (code_barre, nom, prix_vente) VALUES ($1, $2, $3::float8) "
        "ON CONFLICT (code_barre) DO UPDATE SET nom = COALESCE($2, products.nom), "
        "prix_vente = COALESCE($3::float8, products.prix_vente), updated_at = now() RETURNING id",
        {e.barcode, e.name ? pg::Param(*e.name) : pg::Param(), e.price ? pg::Param(real_text(*e.price)) : pg::Param()});
    const long long id = r.integer(0, 0);
    if (e.new_barcode && *e.new_barcode != e.barcode) {
        // The exception leaves the transaction uncommitted, so the name or price written just
        // above is undone as well.
        if (product_id_of(c, *e.new_barcode))
            throw Refused(409, "Le code-barres " + *e.new_barcode + " est déjà au catalogue.");
        // Branches are matched on the old barcode once more, then addressed by their row id.
        for (const long long branch : active_branches(c))
            if (!sent_state(c, branch, "product", id))
                if (const auto pk = branch_product(c, branch, e.barcode, std::nullopt))
                    c.exec("INSERT INTO broadcast_state (branch_id, kind, item_id, pk, payload, seq) "
                           "VALUES ($1, 'product', $2, $3, '{}'::jsonb, 0)",
                           {num(branch), num(id), num(*pk)});
        // Must follow the loop above, which ties each branch's row to the product. If product 3 is
        // row 42 at a branch, the state now says 42 with an empty payload, and reconcile_product()
        // finds the row through it although the branch still has the old barcode.
        c.exec("UPDATE products SET code_barre = $2 WHERE id = $1", {num(id), *e.new_barcode});
        // Promotions and rules follow, or product_id_of() would no longer find their product.
        // Their payloads name the branch's row ids and not barcodes.
        c.exec("UPDATE promotions SET code_barre = $2 WHERE code_barre = $1", {e.barcode, *e.new_barcode});
        c.exec("UPDATE interactions SET barcode_a = $2 WHERE barcode_a = $1", {e.barcode, *e.new_barcode});
        c.exec("UPDATE interactions SET barcode_b = $2 WHERE barcode_b = $1", {e.barcode, *e.new_barcode});
    }
    // Queued in the same transaction as the edit, so a branch cannot pull a value that is then
    // rolled back. Branches without the product are passed over.
    for (const long long branch : active_branches(c))
        reconcile_product(c, branch, id);
    tx.commit();
    return id;
}

long long set_promotion(pg::Connection& c, const PromotionEdit& e)
{
    check_text("Code-barres", e.barcode, 64);
    if (e.barcode.empty())
        throw Refused(400, "Code-barres requis.");
    if (e.kind != "percent" && e.kind != "fixed")
        throw Refused(400, "Type de promotion invalide (percent ou fixed).");
    // More than 0 in both kinds; a percentage goes up to 100 and a fixed value up to 1e9.
    // isfinite() stops NaN, for which the comparisons would be false.
    if (!std::isfinite(e.value) || e.value <= 0 || (e.kind == "percent" && e.value > 100) || e.value > 1e9)
        throw Refused(400, "Valeur de promotion invalide.");
    check_date(e.date_debut);
    check_date(e.date_fin);
    // Comparing texts is enough, since check_date() has admitted only the year-month-day form. The
    // same day for both is accepted.
    if (e.date_debut && e.date_fin && *e.date_fin < *e.date_debut)
        throw Refused(400, "La fin de la promotion précède son début.");
    if (e.remarques)
        check_text("Remarque", *e.remarques);
    pg::Transaction tx(c);
    // The order follows $1 to $7 of both statements below. The update adds the id as $8, so a new
    // column has to go into both texts and shift that number.
    const std::vector<pg::Param> values = {
        e.barcode, e.kind, real_text(e.value),
        e.date_debut ? pg::Param(*e.date_debut) : pg::Param(), e.date_fin ? pg::Param(*e.date_fin) : pg::Param(),
        e.actif ? "true" : "false", e.remarques ? pg::Param(*e.remarques) : pg::Param()};
    long long id = e.id;
    if (id == 0) {
        id = c.exec("INSERT INTO promotions (code_barre, kind, value, date_debut, date_fin, actif, remarques) "
                    "VALUES ($1, $2, $3::float8, $4, $5, $6::boolean, $7) RETURNING id",
                    values)
                 .integer(0, 0);
    } else {
        std::vector<pg::Param> with_id = values;
        with_id.push_back(num(id));
        // No row touched means an unknown id or a deleted promotion; both are answered with 404,
        // and an edit does not bring a deleted one back.
        if (c.exec("UPDATE promotions SET code_barre = $1, kind = $2, value = $3::float8, date_debut = $4, "
                   "date_fin = $5, actif = $6::boolean, remarques = $7 WHERE id = $8 AND NOT deleted",
                   with_id)
                .affected() == 0)
            throw Refused(404, "Promotion " + num(id) + " introuvable.");
    }
    // Covers a changed barcode too: a branch with the new product has its row updated, and one
    // without it has the earlier row withdrawn.
    for (const long long branch : active_branches(c))
        reconcile_promotion(c, branch, id);
    tx.commit();
    return id;
}

bool delete_promotion(pg::Connection& c, long long id)
{
    pg::Transaction tx(c);
    // The row is only marked, because reconcile_promotion() must still read it to work out the
    // withdrawal. A second call matches nothing and returns false; the destructor then rolls back
    // an empty transaction.
    if (c.exec("UPDATE promotions SET deleted = true WHERE id = $1 AND NOT deleted", {num(id)}).affected() == 0)
        return false;
    for (const long long branch : active_branches(c))
        reconcile_promotion(c, branch, id);
    tx.commit();
    return true;
}

long long set_interaction(pg::Connection& c, const InteractionEdit& e)
{
    // The texts are compared exactly, accents and capitals included: "Severe" is refused.
    static const std::set<std::string> severities = {"Mineure", "Modérée", "Sévère", "Contre-indiquée"};
    if (e.barcode_a.empty() || e.barcode_b.empty() || e.barcode_a == e.barcode_b)
        throw Refused(400, "Deux codes-barres différents sont requis.");
    check_text("Code-barres", e.barcode_a, 64);
    check_text("Code-barres", e.barcode_b, 64);
    if (!severities.count(e.severity))
        throw Refused(400, "Gravité invalide (Mineure, Modérée, Sévère ou Contre-indiquée).");
    if (e.description)
        check_text("Description", *e.description, 2000);
    pg::Transaction tx(c);
    const std::vector<pg::Param> values = {e.barcode_a, e.barcode_b, e.severity,
                                           e.description ? pg::Param(*e.description) : pg::Param()};
    long long id = e.id;
    // 0 creates a rule; any other id edits an existing one. The check for an existing pair is made
    // only on creation.
    if (id == 0) {
        const pg::Result dup = c.exec("SELECT id FROM interactions WHERE barcode_a = $1 AND barcode_b = $2 AND NOT deleted",
                                      {e.barcode_a, e.barcode_b});
        if (dup.rows() > 0)
            throw Refused(409, "Une règle existe déjà pour cette paire (n° " + dup.text(0, 0) + ").");
        id = c.exec("INSERT INTO interactions (barcode_a, barcode_b, severity, description) VALUES ($1, $2, $3, $4) "
                    "RETURNING id",
                    values)
                 .integer(0, 0);
    } else {
        std::vector<pg::Param> with_id = values;
        with_id.push_back(num(id));
        // Deleted rules are not matched, so editing one gives 404 and rolls back.
        if (c.exec("UPDATE interactions SET barcode_a = $1, barcode_b = $2, severity = $3, description = $4 "
                   "WHERE id = $5 AND NOT deleted",
                   with_id)
                .affected() == 0)
            throw Refused(404, "Règle " + num(id) + " introuvable.");
    }
    // Each branch is treated on its own: one may receive the rule under the central id, another on
    // its own rule for the pair, and one that lacks a product gets nothing.
    for (const long long branch : active_branches(c))
        reconcile_interaction(c, branch, id);
    tx.commit();
    return id;
}

bool delete_interaction(pg::Connection& c, long long id)
{
    pg::Transaction tx(c);
    if (c.exec("UPDATE interactions SET deleted = true WHERE id = $1 AND NOT deleted", {num(id)}).affected() == 0)
        return false;
    // Where the rule had been placed on a branch's own row, converge() only forgets it, as that id
    // is positive: the branch keeps its rule with the last values sent. Elsewhere a deletion is
    // queued.
    for (const long long branch : active_branches(c))
        reconcile_interaction(c, branch, id);
    tx.commit();
    return true;
}

void set_owner_password(pg::Connection& c, const std::string& password)
{
    // The minimum counts characters and the maximum bytes, because bcrypt reads only the first 72
    // bytes. Eight times "é" is long enough and takes 16 bytes.
    if (QString::fromUtf8(password.c_str()).size() < 8)
        throw Refused(400, "Le mot de passe doit contenir au moins 8 caractères.");
    if (password.size() > 72)
        throw Refused(400, "Le mot de passe dépasse 72 octets.");
    pg::Transaction tx(c);
    // The table holds one row, with id 1, so the first call creates the account and later ones
    // replace its password.
    c.exec("INSERT INTO owner (id, password_hash) VALUES (1, $1) ON CONFLICT (id) DO UPDATE SET "
           "password_hash = EXCLUDED.password_hash, changed_at = now()",
           {bcrypt_hash(password)});
    // A new password signs every browser out.
    c.exec("DELETE FROM owner_sessions");
    tx.commit();
}

std::optional<std::string> owner_login(pg::Connection& c, const std::string& password, int session_seconds)
{
    const pg::Result r = c.exec("SELECT password_hash FROM owner WHERE id = 1");
    // No account, an empty password, one too long and a wrong one all give the same empty result.
    // The quick tests come first, so bcrypt runs only for a password that could be right.
    if (r.rows() == 0 || password.empty() || password.size() > 72 || !bcrypt_verify(password, r.text(0, 0)))
        return std::nullopt;
    const std::string token = random_token();
    // Expired sessions are cleared at each sign-in, which keeps the table small without a separate
    // task.
    c.exec("DELETE FROM owner_sessions WHERE expires_at < now()");
    // Only the hash is stored; the clear token returned below lives in the browser's cookie.
    c.exec("INSERT INTO owner_sessions (token_hash, expires_at) VALUES ($1, now() + make_interval(secs => $2))",
           {sha256_hex(token), num(session_seconds)});
    return token;
}

bool owner_session_valid(pg::Connection& c, const std::string& token)
{
    // An empty or very long value is refused without hashing or a query. The expiry is tested in
    // the query, so a session past its time is refused even while its row still exists.
    if (token.empty() || token.size() > 100)
        return false;
    return c.exec("SELECT 1 FROM owner_sessions WHERE token_hash = $1 AND expires_at > now()", {sha256_hex(token)})
               .rows() > 0;
}

void owner_logout(pg::Connection& c, const std::string& token)
{
    // Deleting an unknown or already closed session touches no row and is not an error, so signing
    // out twice is harmless.
    c.exec("DELETE FROM owner_sessions WHERE token_hash = $1", {sha256_hex(token)});
}

// Computes one line per branch from the mirrored rows, in a single statement and so from one state
// of the database. Sales are limited by comparing `date_vente` as text, which needs the three
// limits in the form the branches use. For March 15 the month total covers March 1 to the end of
// the 15th, and the day's figures are the part from the 15th on.
json owner_summary(pg::Connection& c,
                   const std::string& day_start,
                   const std::string& day_end,
                   const std::string& month_start)
{
    // Values are read only when JSON says they are numbers, so a branch's odd row cannot fail the page.
    const pg::Result r = c.exec(
        "WITH v AS (SELECT branch_id, "
        "  SUM(CASE WHEN jsonb_typeof(data->'total') = 'number' THEN (data->'total')::float8 END) "
        "    FILTER (WHERE data->>'date_vente' >= $1) AS today, "
        "  SUM(CASE WHEN jsonb_typeof(data->'total') = 'number' THEN (data->'total')::float8 END) AS month, "
        "  COUNT(*) FILTER (WHERE data->>'date_vente' >= $1) AS today_count "
        "  FROM branch_rows WHERE table_name = 'ventes' AND data->>'statut' = 'Validée' "
        "  AND data->>'date_vente' >= LEAST($1, $3) AND data->>'date_vente' < $2 GROUP BY branch_id), "
        "s AS (SELECT branch_id, COUNT(*) AS alerts FROM branch_rows WHERE table_name = 'medicaments' "
        "  AND (CASE WHEN jsonb_typeof(data->'quantite') = 'number' THEN (data->'quantite')::float8 END) > 0 "
        "  AND (CASE WHEN jsonb_typeof(data->'quantite') = 'number' THEN (data->'quantite')::float8 END) < 10 "
        "  GROUP BY branch_id), "
        "d AS (SELECT branch_id, COUNT(*) AS n, SUM(CASE WHEN jsonb_typeof(data->'montant_restant') = 'number' "
        "  THEN (data->'montant_restant')::float8 END) AS total FROM branch_rows WHERE table_name = 'dettes' "
        "  AND data->>'statut' = 'En cours' GROUP BY branch_id) "
        "SELECT b.pharmacy_id, b.name, b.revoked_at IS NOT NULL, "
        "  ROUND(COALESCE(v.today, 0)::numeric, 2), ROUND(COALESCE(v.month, 0)::numeric, 2), COALESCE(v.today_count, 0), "
        "  to_char(GREATEST(b.last_push_at, b.last_pull_at) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
        "  COALESCE(s.alerts, 0), COALESCE(d.n, 0), ROUND(COALESCE(d.total, 0)::numeric, 2), "
        "  (SELECT COUNT(*) FROM feed f WHERE f.branch_id = b.id AND f.seq > b.pulled_cursor), "
        "  (SELECT floor(EXTRACT(EPOCH FROM now() - MIN(f.created_at))) FROM feed f "
        "   WHERE f.branch_id = b.id AND f.seq > b.pulled_cursor) "
        "FROM branches b LEFT JOIN v ON v.branch_id = b.id LEFT JOIN s ON s.branch_id = b.id "
        "LEFT JOIN d ON d.branch_id = b.id ORDER BY b.pharmacy_id",
        {day_start, day_end, month_start});
    json out = json::array();
    // The left joins keep a branch without sales, alerts or debts, with zeros, and revoked
    // branches are listed too. The column numbers below follow the final SELECT, so both must
    // change together.
    for (int i = 0; i < r.rows(); ++i) {
        json o;
        o["pharmacy_id"] = r.integer(i, 0);
        o["name"] = r.text(i, 1);
        o["revoked"] = r.text(i, 2) == "t";
        o["turnover_today"] = r.real(i, 3);
        o["turnover_month"] = r.real(i, 4);
        o["sales_today"] = r.integer(i, 5);
        // The later of the last push and the last pull; null when the branch has done neither.
        o["last_sync"] = r.is_null(i, 6) ? json(nullptr) : json(r.text(i, 6));
        // Counts products with a quantity above 0 and below 10: 9 is an alert, 10 and 0 are not,
        // nor is a value that is not a number.
        o["stock_alerts"] = r.integer(i, 7);
        o["open_debts_count"] = r.integer(i, 8);
        o["open_debts"] = r.real(i, 9);
        o["pending_changes"] = r.integer(i, 10);
        // The age of the oldest entry past the branch's confirmed cursor; null, not 0, when
        // nothing is waiting.
        o["pending_age_seconds"] = r.is_null(i, 11) ? json(nullptr) : json(r.integer(i, 11));
        out.push_back(std::move(o));
    }
    return out;
}

} // namespace hq
