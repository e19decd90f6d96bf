/*
 * Turns libpq's C calls into objects that free what they hold and report failure by throwing. A
 * Connection runs statements with text parameters and hands back a Result that owns the PGresult;
 * a status outside the accepted ones becomes an Error with its SQLSTATE, from which a caller
 * decides whether to reconnect, repeat or give up. A Transaction brackets several calls on one
 * Connection and undoes them unless commit() succeeds.
 */
#include "hq/pg.h"

#include <cstdlib>

namespace pg {

long long Result::integer(int row, int col) const
{
    // libpq gives an empty text for SQL NULL, which reads as 0 here; test is_null() where the
    // difference matters.
    return std::strtoll(PQgetvalue(m_r.get(), row, col), nullptr, 10);
}

double Result::real(int row, int col) const
{
    return std::strtod(PQgetvalue(m_r.get(), row, col), nullptr);
}

long long Result::affected() const
{
    return std::strtoll(PQcmdTuples(m_r.get()), nullptr, 10);
}

Connection::Connection(const std::string& conninfo)
{
    m_c = PQconnectdb(conninfo.c_str());
    if (PQstatus(m_c) != CONNECTION_OK) {
        // The message belongs to the connection object, so it is copied before PQfinish frees it.
        const std::string message = PQerrorMessage(m_c);
        PQfinish(m_c);
        m_c = nullptr;
        throw Error("PostgreSQL injoignable : " + message, "");
    }
    // NOTICE lines (an IF NOT EXISTS that finds the table) are not errors: keep them quiet.
    PQsetNoticeProcessor(m_c, [](void*, const char*) {}, nullptr);
}

Connection::~Connection()
{
    if (m_c)
        PQfinish(m_c);
}

bool Connection::ok() const
{
    return m_c && PQstatus(m_c) == CONNECTION_OK;
}

Result Connection::exec(const std::string& sql, const std::vector<Param>& params)
{
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    PGresult* r = PQexecParams(m_c, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    // Ownership is taken before the status is tested, so the throw below still frees the result.
    Result result(r);
    const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_IN) {
        // With no result there is no SQLSTATE: the empty state makes connection_lost() true.
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        throw Error(r ? PQresultErrorMessage(r) : PQerrorMessage(m_c), state ? state : "");
    }
    return result;
}

namespace {

Result checked(PGconn* c, PGresult* r)
{
    Result result(r);
    const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        throw Error(r ? PQresultErrorMessage(r) : PQerrorMessage(c), state ? state : "");
    }
    return result;
}

} // namespace

Result Connection::exec_prepared(const char* name, const char* sql, const std::vector<Param>& params)
{
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    // The name alone is the key: another text under a used name would run the first one. It is
    // recorded after PQprepare succeeded, so a failed preparation is tried again.
    if (!m_prepared.count(name)) {
        checked(m_c, PQprepare(m_c, name, sql, int(values.size()), nullptr));
        m_prepared.insert(name);
    }
    return checked(m_c, PQexecPrepared(m_c, name, int(values.size()), values.data(), nullptr, nullptr, 0));
}

void Connection::script(const std::string& sql)
{
    Result result(PQexec(m_c, sql.c_str()));
    if (PQresultStatus(result.raw()) != PGRES_COMMAND_OK && PQresultStatus(result.raw()) != PGRES_TUPLES_OK) {
        const char* state = PQresultErrorField(result.raw(), PG_DIAG_SQLSTATE);
        throw Error(PQresultErrorMessage(result.raw()), state ? state : "");
    }
}

Transaction::Transaction(Connection& c, const char* begin) : m_c(c)
{
    m_c.exec(begin);
}

Transaction::~Transaction()
{
    if (!m_done) {
        try {
            m_c.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit()
{
    m_c.exec("COMMIT");
    // Set only once COMMIT has returned; if that threw, the destructor still sends ROLLBACK.
    m_done = true;
}

} // namespace pg
