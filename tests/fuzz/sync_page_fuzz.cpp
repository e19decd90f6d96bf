/*
 * Reads the same body in two ways and demands the same page, or the same refusal, from both; then
 * it checks the values themselves. One way parses a whole JSON document and takes the page from
 * it, the other reads the page straight from the body. Their result types differ, so each is
 * flattened into a string for the comparison. A ProtocolError is an ordinary outcome, while other
 * standard exceptions are reported.
 */
#include "fuzz/targets.h"

#include "net/sync_protocol.h"

#include <exception>

namespace fuzz {

namespace {

// What a page gives, read both ways: the document first, or straight from the body.
QString page_outcome_from_document(const QByteArray& input)
{
    try {
        const sync_protocol::PullPage page = sync_protocol::parse_page(sync_protocol::parse_answer(input), 5);
        QString out = QStringLiteral("%1 %2").arg(page.next_cursor).arg(page.more);
        // A record that yields no change still leaves "|-", so both ways must skip the same
        // records at the same places.
        for (const nlohmann::json& record : page.changes) {
            const auto c = sync_protocol::parse_incoming(record);
            out += c ? QStringLiteral("|%1 %2 %3 ").arg(c->table, c->op).arg(c->pk) + QString::fromStdString(c->payload.dump())
                     : QStringLiteral("|-");
        }
        return out;
    } catch (const sync_protocol::ProtocolError& e) {
        // The message stands in for the page, so the two ways must also refuse with the same
        // words.
        return e.message();
    }
}

QString page_outcome_from_body(const QByteArray& input)
{
    try {
        const sync_protocol::ReadPage page = sync_protocol::read_page(input, 5);
        QString out = QStringLiteral("%1 %2").arg(page.next_cursor).arg(page.more);
        // Here a change holds its table as an index and its op as a single character. Both are
        // turned back into text, and the payload is rebuilt from the page, to match the other
        // function's format exactly.
        for (const auto& c : page.changes)
            out += c ? QStringLiteral("|%1 %2 %3 ")
                               .arg(sync_protocol::shared_tables().at(c->table), QString(QLatin1Char(c->op)))
                               .arg(c->pk) +
                           QString::fromStdString(sync_protocol::payload_json(page, *c).dump())
                     : QStringLiteral("|-");
        return out;
    } catch (const sync_protocol::ProtocolError& e) {
        return e.message();
    }
}

} // namespace

QString check_sync_page(const QByteArray& input)
{
    try {
        const QString document = page_outcome_from_document(input);
        const QString body = page_outcome_from_body(input);
        if (document != body)
            return QStringLiteral("the page read from its body differs: %1 / %2").arg(document.left(300), body.left(300));
    } catch (const std::exception& e) {
        return QStringLiteral("unexpected exception: ") + QString::fromUtf8(e.what());
    }
    try {
        // If this throws a ProtocolError, the outer handler ends the check quietly, as there is no
        // document to look at.
        const nlohmann::json answer = sync_protocol::parse_answer(input);
        try {
            // The same document is now read as a push answer for 10 changes. The refusal has a
            // handler of its own so that the page checks below still run.
            const qint64 n = sync_protocol::accepted_count(answer, 10);
            if (n < 0 || n > 10)
                return QStringLiteral("accepted %1 of 10").arg(n);
        } catch (const sync_protocol::ProtocolError&) {
        }
        const sync_protocol::PullPage page = sync_protocol::parse_page(answer, 5);
        for (const nlohmann::json& record : page.changes) {
            const auto change = sync_protocol::parse_incoming(record);
            if (!change)
                continue;
            if (!sync_protocol::is_shared_table(change->table))
                return QStringLiteral("a change for table %1").arg(change->table);
            // The size is tested as well because contains() would also accept an empty op or a run
            // such as "IU".
            if (change->op.size() != 1 || !QStringLiteral("IUDA").contains(change->op))
                return QStringLiteral("a change with op %1").arg(change->op);
            if (!change->payload.is_null() && !change->payload.is_object())
                return QStringLiteral("a payload that is not an object");
        }
    } catch (const sync_protocol::ProtocolError&) {
    } catch (const std::exception& e) {
        return QStringLiteral("unexpected exception: ") + QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace fuzz

APOTHIX_FUZZ_ENTRY(fuzz::check_sync_page)
