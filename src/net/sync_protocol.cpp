#include "net/sync_protocol.h"

#include <QSet>
#include <algorithm>
#include <limits>

namespace sync_protocol {
namespace {

using json = nlohmann::json;

std::optional<qint64> as_int64(const json& v)
{
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<qint64>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<quint64>();
        if (u <= quint64(std::numeric_limits<qint64>::max()))
            return qint64(u);
    }
    return std::nullopt;
}

QString text_of(const json& v)
{
    return QString::fromStdString(v.get<std::string>());
}

} // namespace

const QStringList& shared_tables()
{
    static const QStringList tables = {
        QStringLiteral("medicaments"),   QStringLiteral("clients"),           QStringLiteral("fournisseurs"),
        QStringLiteral("ventes"),        QStringLiteral("details_vente"),     QStringLiteral("factures_fournisseur"),
        QStringLiteral("details_facture"), QStringLiteral("dettes"),          QStringLiteral("paiements_dette"),
        QStringLiteral("ordonnances"),   QStringLiteral("ordonnance_lignes"), QStringLiteral("rejets_chifa"),
        QStringLiteral("lots"),          QStringLiteral("interactions"),      QStringLiteral("users"),
        QStringLiteral("pharmacies"),    QStringLiteral("promotions"),        QStringLiteral("caisse_shifts"),
    };
    return tables;
}

bool is_shared_table(const QString& name)
{
    static const QSet<QString> set(shared_tables().cbegin(), shared_tables().cend());
    return set.contains(name);
}

json to_json(const OutgoingChange& c)
{
    json o = json::object();
    o["table"] = c.table.toStdString();
    o["op"] = c.op.toStdString();
    o["pk"] = c.pk;
    o["branch_pharmacy_id"] = c.branch_pharmacy_id;
    o["branch_ts"] = c.branch_ts.toStdString();
    o["payload"] = c.payload ? *c.payload : json(nullptr);
    return o;
}

OutgoingChange outgoing_from_json(const json& r)
{
    const auto bad = [](const char* key) {
        return ProtocolError(QStringLiteral("Modification mal formée : clé « ") + QString::fromLatin1(key) +
                             QStringLiteral(" » absente ou invalide."));
    };
    if (!r.is_object())
        throw ProtocolError(QStringLiteral("Modification mal formée : objet attendu."));
    OutgoingChange c;
    if (!r.contains("table") || !r["table"].is_string())
        throw bad("table");
    c.table = text_of(r["table"]);
    if (!r.contains("op") || !r["op"].is_string())
        throw bad("op");
    c.op = text_of(r["op"]);
    if (c.op != QLatin1String("I") && c.op != QLatin1String("U") && c.op != QLatin1String("D"))
        throw bad("op");
    const auto pk = r.contains("pk") ? as_int64(r["pk"]) : std::nullopt;
    if (!pk)
        throw bad("pk");
    c.pk = *pk;
    const auto branch = r.contains("branch_pharmacy_id") ? as_int64(r["branch_pharmacy_id"]) : std::nullopt;
    if (!branch)
        throw bad("branch_pharmacy_id");
    c.branch_pharmacy_id = *branch;
    if (r.contains("branch_ts") && r["branch_ts"].is_string())
        c.branch_ts = text_of(r["branch_ts"]);
    if (r.contains("payload") && r["payload"].is_object())
        c.payload = r["payload"];
    else if (r.contains("payload") && !r["payload"].is_null())
        throw bad("payload");
    return c;
}

json column_value(const QVariant& v)
{
    if (v.isNull())
        return nullptr;
    switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
        return v.toLongLong();
    case QMetaType::ULongLong:
        return v.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return v.toDouble();
    case QMetaType::QByteArray:
        return v.toByteArray().toHex().toStdString();
    default:
        return v.toString().toStdString();
    }
}

QByteArray push_body(const std::vector<OutgoingChange>& changes)
{
    json list = json::array();
    for (const OutgoingChange& c : changes)
        list.push_back(to_json(c));
    const json body = {{"changes", std::move(list)}};
    // Invalid UTF-8 in stored text is replaced rather than aborting the whole push.
    return QByteArray::fromStdString(body.dump(-1, ' ', true, json::error_handler_t::replace));
}

std::optional<IncomingChange> parse_incoming(const json& r)
{
    if (!r.is_object())
        return std::nullopt;
    const auto table = r.find("table");
    const auto op = r.find("op");
    const auto pk = r.find("pk");
    if (table == r.end() || !table->is_string() || op == r.end() || !op->is_string() || pk == r.end())
        return std::nullopt;
    IncomingChange c;
    c.table = text_of(*table);
    c.op = text_of(*op);
    if (!is_shared_table(c.table))
        return std::nullopt;
    if (c.op != QLatin1String("I") && c.op != QLatin1String("U") && c.op != QLatin1String("D") &&
        c.op != QLatin1String("A"))
        return std::nullopt;
    const auto id = as_int64(*pk);
    if (!id)
        return std::nullopt;
    c.pk = *id;
    const auto payload = r.find("payload");
    // Only an object carries columns; anything else is no payload (iterating an array's keys throws).
    c.payload = payload != r.end() && payload->is_object() ? *payload : json(nullptr);
    return c;
}

json parse_answer(const QByteArray& body)
{
    if (body.trimmed().isEmpty())
        return json::object();
    json j = json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (j.is_discarded())
        throw ProtocolError(QStringLiteral("Réponse HQ illisible : ce n'est pas du JSON."));
    if (!j.is_object())
        throw ProtocolError(QStringLiteral("Réponse HQ inattendue : un objet JSON était attendu."));
    return j;
}

qint64 accepted_count(const json& answer, qint64 sent)
{
    const auto it = answer.find("accepted");
    if (it == answer.end() || it->is_null())
        return 0;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned())
            return it->get<quint64>() >= quint64(sent) ? sent : qint64(it->get<quint64>());
        return std::clamp(it->get<qint64>(), qint64(0), sent);
    }
    throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « accepted » n'est pas un entier."));
}

PullPage parse_page(const json& answer, qint64 since)
{
    PullPage page;
    page.next_cursor = since;
    if (const auto it = answer.find("changes"); it != answer.end() && !it->is_null()) {
        if (!it->is_array())
            throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « changes » n'est pas une liste."));
        page.changes.assign(it->begin(), it->end());
    }
    if (const auto it = answer.find("next_cursor"); it != answer.end() && !it->is_null()) {
        const auto n = as_int64(*it);
        if (!n)
            throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « next_cursor » n'est pas un entier."));
        page.next_cursor = *n;
    }
    if (const auto it = answer.find("more"); it != answer.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « more » n'est pas un booléen."));
        page.more = it->get<bool>();
    }
    return page;
}

QString page_query(qint64 since, int limit)
{
    return QStringLiteral("since=%1&limit=%2").arg(since).arg(limit);
}

} // namespace sync_protocol
