/*
 * Builds complete HTML pages as UTF-8 bytes from the records handed in. Each page function
 * assembles a body, mostly from small helpers such as card and table, and page wraps it with the
 * head, the style and a header. Escaping happens in those helpers, and in page for the title, so
 * they are given plain text, while whatever reaches page as header or body is already markup. The
 * HTTP status is not set here; the caller chooses it.
 */
#include "services/mobile_pages.h"

#include "core/money.h"

namespace mobile_pages {
namespace {

// Kept to ASCII because page decodes it as Latin-1; a UTF-8 character here would come out as
// several wrong ones. It is embedded in each page, so no second request is needed for a
// stylesheet.
const char* const STYLE =
    "*{box-sizing:border-box}"
    "body{margin:0;background:#f4f6f8;color:#2c3e50;"
    "font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,'Noto Sans',Arial,sans-serif}"
    "header{position:sticky;top:0;background:#27ae60;color:#fff;padding:10px 16px;"
    "display:flex;flex-wrap:wrap;align-items:center;justify-content:space-between;gap:6px}"
    "header h1{font-size:18px;margin:0}"
    "header nav a{color:#fff;font-size:13px;margin-left:12px;text-decoration:none}"
    "main{max-width:720px;margin:0 auto;padding:16px}"
    ".grid{display:grid;grid-template-columns:1fr 1fr;gap:12px}"
    ".card{background:#fff;border-radius:12px;padding:14px;box-shadow:0 1px 3px rgba(0,0,0,.08)}"
    ".card .label{font-size:12px;color:#7f8c8d;text-transform:uppercase}"
    ".card .value{font-size:22px;font-weight:bold;margin-top:4px}"
    ".accent{border-left:4px solid #27ae60}.info{border-left:4px solid #2980b9}"
    ".warn{border-left:4px solid #e67e22}.danger{border-left:4px solid #e74c3c}"
    "h2{font-size:16px;color:#34495e;margin:18px 0 8px}"
    "table{width:100%;border-collapse:collapse;background:#fff;border-radius:8px;overflow:hidden}"
    "th{background:#1e8449;color:#fff;text-align:left;padding:8px;font-size:13px}"
    "td{padding:8px;font-size:14px;border-top:1px solid #ecf0f1}"
    "tr:nth-child(even) td{background:#f8faf9}"
    ".empty{color:#95a5a6;font-style:italic}"
    ".err{color:#c0392b;margin-top:10px}"
    ".login{max-width:320px;margin:40px auto}"
    ".login input{width:100%;padding:10px;margin:8px 0;font-size:16px;border:1px solid #bdc3c7;border-radius:6px}"
    ".login button{width:100%;padding:10px;font-size:16px;background:#27ae60;color:#fff;border:0;"
    "border-radius:6px}";

// Only the title is escaped. header and body go in as they are, so any text inside them must have
// been escaped by the code that built them.
QString page(const QString& title, const QString& header, const QString& body)
{
    return QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>") + escape(title) +
           QStringLiteral(" — Apothix Mobile</title>"
                          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><style>") +
           QString::fromLatin1(STYLE) + QStringLiteral("</style></head><body>") + header +
           QStringLiteral("<main>") + body + QStringLiteral("</main></body></html>");
}

QString nav_header()
{
    return QStringLiteral("<header><h1>Apothix</h1><nav><a href=\"/\">Tableau</a><a href=\"/stock\">Stock</a>"
                          "<a href=\"/dettes\">Dettes</a><a href=\"/logout\">Sortir</a></nav></header>");
}

// cls is written into the class attribute unescaped and must be a literal class name defined in
// STYLE; label and value are plain text.
QString card(const QString& label, const QString& value, const char* cls)
{
    return QStringLiteral("<div class=\"card ") + QLatin1String(cls) + QStringLiteral("\"><div class=\"label\">") +
           escape(label) + QStringLiteral("</div><div class=\"value\">") + escape(value) +
           QStringLiteral("</div></div>");
}

QString empty_card(const QString& text)
{
    return QStringLiteral("<div class=\"card empty\">") + escape(text) + QStringLiteral("</div>");
}

// Cells are escaped here, so callers pass plain text and cannot put markup in a cell. Cells are
// placed by position with no check against the heads: each row must list its values in the order
// of heads.
QString table(const QStringList& heads, const QList<QStringList>& rows)
{
    QString t = QStringLiteral("<table><thead><tr>");
    for (const QString& h : heads)
        t += QStringLiteral("<th>") + escape(h) + QStringLiteral("</th>");
    t += QStringLiteral("</tr></thead><tbody>");
    for (const QStringList& r : rows) {
        t += QStringLiteral("<tr>");
        for (const QString& c : r)
            t += QStringLiteral("<td>") + escape(c) + QStringLiteral("</td>");
        t += QStringLiteral("</tr>");
    }
    return t + QStringLiteral("</tbody></table>");
}

// Carries the navigation header, so the user can leave an error page.
QByteArray single_card(const QString& title, const QString& text)
{
    return page(title, nav_header(), QStringLiteral("<div class=\"card\">") + escape(text) + QStringLiteral("</div>"))
        .toUtf8();
}

} // namespace

// Works character by character in a single pass, so the & of an entity just written is not escaped
// again. Text that went through here must not come back a second time, or the entities themselves
// would show on the page.
QString escape(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QStringLiteral("&amp;"); break;
        case '<': out += QStringLiteral("&lt;"); break;
        case '>': out += QStringLiteral("&gt;"); break;
        case '"': out += QStringLiteral("&quot;"); break;
        case '\'': out += QStringLiteral("&#x27;"); break;
        default: out += c;
        }
    }
    return out;
}

// Regroups the text of format_amount rather than the number, so the rounding stays that of
// format_amount.
QString money(double amount)
{
    QString digits = format_amount(amount); // "-1234.50"
    QString sign;
    // The sign is taken off first; counted as a digit, it would turn -123 into "- 123".
    if (digits.startsWith(QLatin1Char('-'))) {
        sign = QStringLiteral("-");
        digits.remove(0, 1);
    }
    const qsizetype dot = digits.indexOf(QLatin1Char('.'));
    QString whole = digits.left(dot);
    const QString cents = digits.mid(dot + 1);
    // Spaces go in from the right, so positions still to come do not shift, and stopping at 0
    // avoids a leading space: 1234567 gets one at 4, then at 1, giving "1 234 567".
    for (qsizetype i = whole.size() - 3; i > 0; i -= 3)
        whole.insert(i, QLatin1Char(' '));
    return sign + whole + QLatin1Char(',') + cents + QStringLiteral(" DA");
}

// The form posts to /login with the field pw, the name MobileServer's POST handler looks for; both
// must change together.
QByteArray login(const QString& error)
{
    QString body = QStringLiteral("<div class=\"card login\"><form method=\"post\" action=\"/login\">"
                                  "<label for=\"pw\">Mot de passe d'accès :</label>"
                                  "<input type=\"password\" id=\"pw\" name=\"pw\" autofocus autocomplete=\"current-password\">"
                                  "<button type=\"submit\">Entrer</button></form>");
    if (!error.isEmpty())
        body += QStringLiteral("<div class=\"err\">") + escape(error) + QStringLiteral("</div>");
    body += QStringLiteral("</div>");
    return page(QStringLiteral("Connexion"), QStringLiteral("<header><h1>Apothix — Mobile</h1></header>"), body)
        .toUtf8();
}

// Missing keys read as 0, since an absent QVariant converts to 0; the page then shows 0 or 0,00 DA
// instead of failing.
QByteArray figures(const QVariantMap& k)
{
    const auto integer = [&](const char* key) { return QString::number(k.value(QLatin1String(key)).toLongLong()); };
    const auto da = [&](const char* key) { return money(k.value(QLatin1String(key)).toDouble()); };
    QString grid = QStringLiteral("<div class=\"grid\">");
    grid += card(QStringLiteral("Ventes du jour"), da("today_total"), "accent");
    grid += card(QStringLiteral("Profit jour"), da("today_profit"), "accent");
    grid += card(QStringLiteral("Nb ventes"), integer("today_count"), "info");
    grid += card(QStringLiteral("Produits en stock"), integer("stock_n"), "info");
    grid += card(QStringLiteral("Stock faible"), integer("low_stock_n"), "warn");
    grid += card(QStringLiteral("Dettes en cours"), da("dettes_total"), "danger");
    grid += card(QStringLiteral("Rejets CHIFA"), da("rejets_total"), "warn");
    grid += QStringLiteral("</div>");
    return page(QStringLiteral("Tableau"), nav_header(), grid).toUtf8();
}

// Each list becomes a table, or a short notice when empty. The figures in the headings (top 10, 90
// days) are fixed text: the lists are shown whole, so the limits really come from the queries that
// fill them.
QByteArray stock(const QVariantList& low, const QVariantList& expiring)
{
    QString body = QStringLiteral("<h2>Stock faible (top 10)</h2>");
    if (low.isEmpty()) {
        body += empty_card(QStringLiteral("Aucun stock faible."));
    } else {
        QList<QStringList> rows;
        for (const QVariant& v : low) {
            const QVariantMap r = v.toMap();
            rows.append({r.value(QStringLiteral("nom")).toString(), r.value(QStringLiteral("quantite")).toString()});
        }
        body += table({QStringLiteral("Médicament"), QStringLiteral("Stock")}, rows);
    }
    body += QStringLiteral("<h2>Péremption proche (≤ 90 jours)</h2>");
    if (expiring.isEmpty()) {
        body += empty_card(QStringLiteral("Aucune péremption proche."));
    } else {
        QList<QStringList> rows;
        for (const QVariant& v : expiring) {
            const QVariantMap r = v.toMap();
            rows.append({r.value(QStringLiteral("nom")).toString(), r.value(QStringLiteral("date_expiration")).toString(),
                         r.value(QStringLiteral("quantite")).toString()});
        }
        body += table({QStringLiteral("Médicament"), QStringLiteral("DDP"), QStringLiteral("Qté")}, rows);
    }
    return page(QStringLiteral("Stock"), nav_header(), body).toUtf8();
}

QByteArray dettes(const QVariantList& debtors)
{
    QString body = QStringLiteral("<h2>Dettes en cours (top 10)</h2>");
    if (debtors.isEmpty()) {
        body += empty_card(QStringLiteral("Aucune dette en cours."));
    } else {
        QList<QStringList> rows;
        for (const QVariant& v : debtors) {
            const QVariantMap r = v.toMap();
            // left(10) keeps the YYYY-MM-DD part of a timestamp and leaves a bare date unchanged.
            rows.append({r.value(QStringLiteral("nom")).toString() + QLatin1Char(' ') +
                             r.value(QStringLiteral("prenom")).toString(),
                         money(r.value(QStringLiteral("montant_restant")).toDouble()),
                         r.value(QStringLiteral("date_dette")).toString().left(10)});
        }
        body += table({QStringLiteral("Client"), QStringLiteral("Reste à payer"), QStringLiteral("Depuis")}, rows);
    }
    return page(QStringLiteral("Dettes"), nav_header(), body).toUtf8();
}

QByteArray not_found()
{
    return single_card(QStringLiteral("Introuvable"), QStringLiteral("404"));
}

QByteArray method_not_allowed()
{
    return single_card(QStringLiteral("Method"), QStringLiteral("405"));
}

} // namespace mobile_pages
