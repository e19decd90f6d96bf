#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

/// A thin layer over libpq: a connection, parameterised statements, results as text.
/// Every value reaches PostgreSQL as a bound parameter; statements are fixed texts.
namespace pg {

/// A PostgreSQL failure with its SQLSTATE ("" when the connection itself failed).
class Error : public std::runtime_error {
public:
    Error(const std::string& message, std::string sqlstate)
        : std::runtime_error(message), m_state(std::move(sqlstate)) {}
    const std::string& sqlstate() const noexcept { return m_state; }
    /// The connection is gone (class 08, or no state at all): worth one reconnect.
    bool connection_lost() const noexcept { return m_state.empty() || m_state.rfind("08", 0) == 0; }
    /// Serialization failure or deadlock: the transaction may simply be run again.
    bool retryable() const noexcept { return m_state == "40001" || m_state == "40P01"; }

private:
    std::string m_state;
};

using Param = std::optional<std::string>; ///< nothing = SQL NULL

class Result {
public:
    explicit Result(PGresult* r) : m_r(r, &PQclear) {}
    int rows() const { return PQntuples(m_r.get()); }
    int columns() const { return PQnfields(m_r.get()); }
    bool is_null(int row, int col) const { return PQgetisnull(m_r.get(), row, col) != 0; }
    std::string text(int row, int col) const { return PQgetvalue(m_r.get(), row, col); }
    long long integer(int row, int col) const;
    double real(int row, int col) const;
    /// Number of rows an INSERT/UPDATE/DELETE touched.
    long long affected() const;
    PGresult* raw() const { return m_r.get(); }

private:
    std::unique_ptr<PGresult, void (*)(PGresult*)> m_r;
};

class Connection {
public:
    /// Throws Error when the server cannot be reached.
    explicit Connection(const std::string& conninfo);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Runs one statement with text parameters ($1, $2...); throws Error.
    Result exec(const std::string& sql, const std::vector<Param>& params = {});
    /// Like exec, the statement being prepared once per connection under `name` (hot paths:
    /// no parsing or planning on each call).
    Result exec_prepared(const char* name, const char* sql, const std::vector<Param>& params = {});
    /// Runs a script of several statements without parameters; throws Error.
    void script(const std::string& sql);
    /// True while the link to the server is usable.
    bool ok() const;
    PGconn* raw() { return m_c; }

private:
    PGconn* m_c = nullptr;
    std::set<std::string> m_prepared;
};

/// BEGIN on construction, ROLLBACK in the destructor unless commit() ran.
class Transaction {
public:
    explicit Transaction(Connection& c, const char* begin = "BEGIN");
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& m_c;
    bool m_done = false;
};

} // namespace pg
