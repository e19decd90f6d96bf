/*
 * Builds the texts of the owner's web pages: stylesheet, sign-in page, summary page and script.
 * Both pages start with head, which links the stylesheet by its URL. The summary page arrives with
 * an empty table; its script then fetches the figures as JSON and fills the rows, again every
 * minute. The functions share no changing state, but they depend on each other through URLs,
 * element ids and class names, which must be changed together.
 */
#include "hq/owner_page.h"

namespace hq::owner_page {
namespace {

// The class names are used by the HTML and the script below: "late" marks overdue synchronisation,
// "n" right-aligns numbers. A renamed class would lose its style without any error.
const char* const STYLE = R"CSS(
body{margin:0;background:#f4f6f8;color:#2c3e50;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
header{background:#27ae60;color:#fff;padding:12px 16px;display:flex;justify-content:space-between;align-items:center}
header h1{font-size:18px;margin:0}
header a,header button{color:#fff;font-size:13px;background:none;border:0;cursor:pointer;text-decoration:underline}
main{max-width:1100px;margin:0 auto;padding:16px}
table{width:100%;border-collapse:collapse;background:#fff;border-radius:12px;overflow:hidden}
th{background:#1e8449;color:#fff;text-align:left;padding:8px;font-size:13px}
td{padding:8px;border-top:1px solid #ecf0f1;font-size:14px}
td.n{text-align:right;font-variant-numeric:tabular-nums}
tr:nth-child(even) td{background:#f8faf9}
.login{max-width:320px;margin:48px auto;background:#fff;border-radius:12px;padding:20px}
.login input{width:100%;box-sizing:border-box;padding:8px;margin:8px 0}
.login button{width:100%;padding:10px;background:#27ae60;color:#fff;border:0;border-radius:6px}
.err{color:#c0392b}
.late{color:#e67e22;font-weight:bold}
.empty{color:#95a5a6;font-style:italic}
)CSS";

// Makes text fit for HTML content and quoted attributes. Each input character is handled once, so
// the "&" of an inserted entity is not escaped again: "a<b" becomes "a&lt;b". Bytes of accented
// UTF-8 letters match no case and pass unchanged.
std::string escape(const std::string& s)
{
    std::string out;
    for (const char ch : s) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += ch;
        }
    }
    return out;
}

// Opens <html> and closes <head>; the caller adds the body and both closing tags. The title is
// inserted unescaped, which suits the literals passed here; other text would have to go through
// escape first.
std::string head(const char* title)
{
    return std::string("<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>") +
           title + " — Apothix HQ</title><link rel=\"stylesheet\" href=\"/owner/style.css\"></head>";
}

} // namespace

std::string style_css()
{
    return STYLE;
}

// An empty error leaves the message paragraph out. The form's path and the field name "password"
// must match what the server's sign-in handler reads.
std::string login_html(const std::string& error)
{
    std::string html = head("Connexion") +
                       "<body><header><h1>Apothix — Siège</h1></header><div class=\"login\">"
                       "<form method=\"post\" action=\"/owner/login\">"
                       "<label for=\"password\">Mot de passe du propriétaire :</label>"
                       "<input type=\"password\" id=\"password\" name=\"password\" autofocus>"
                       "<button type=\"submit\">Se connecter</button></form>";
    if (!error.empty())
        html += "<p class=\"err\">" + escape(error) + "</p>";
    return html + "</div></body></html>";
}

std::string summary_html()
{
    // The script finds its places by the ids "branches" and "status". The eight headings must
    // agree with both colspans and with the order of the cells load adds. The script tag comes
    // last, so those elements exist when it runs.
    return head("Pharmacies") +
           "<body><header><h1>Apothix — Pharmacies de la chaîne</h1>"
           "<form method=\"post\" action=\"/owner/logout\"><button type=\"submit\">Se déconnecter</button></form>"
           "</header><main><table id=\"branches\"><thead><tr>"
           "<th>N°</th><th>Pharmacie</th><th>CA du jour</th><th>CA du mois</th><th>Alertes stock</th>"
           "<th>Dettes en cours</th><th>Dernière synchro</th><th>Attente la plus ancienne</th>"
           "</tr></thead><tbody><tr><td colspan=\"8\" class=\"empty\">Chargement…</td></tr></tbody></table>"
           "<p id=\"status\" class=\"empty\"></p></main><script src=\"/owner/app.js\"></script></body></html>";
}

// load redirects to the sign-in page on 401 and shows other HTTP errors in the status line,
// keeping the rows already there. An exception is shown on the first load but ignored on later
// refreshes, so the old time stays visible. money(1234567.5) gives "1 234 567,50 DA" with
// non-breaking spaces, and a missing amount counts as 0. age(7300) gives "2 h"; null gives a dash
// and, as null > 3600 is false, no "late" mark.
std::string app_js()
{
    // Every value reaches the page through textContent, never as markup.
    return R"JS(
'use strict';
function money(v) {
  const parts = Number(v || 0).toFixed(2).split('.');
  return parts[0].replace(/\B(?=(\d{3})+(?!\d))/g, '\u00a0') + ',' + parts[1] + ' DA';
}
function age(seconds) {
  if (seconds === null || seconds === undefined) return '—';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min';
  if (seconds < 86400) return Math.floor(seconds / 3600) + ' h';
  return Math.floor(seconds / 86400) + ' j';
}
function cell(row, text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
}
async function load() {
  const status = document.getElementById('status');
  const res = await fetch('/owner/api/summary', {credentials: 'same-origin'});
  if (res.status === 401) { location.href = '/owner/login'; return; }
  if (!res.ok) { status.textContent = 'Erreur ' + res.status; return; }
  const data = await res.json();
  const body = document.querySelector('#branches tbody');
  body.textContent = '';
  if (data.length === 0) {
    const tr = document.createElement('tr');
    cell(tr, 'Aucune pharmacie enregistrée.', 'empty');
    tr.firstChild.colSpan = 8;
    body.appendChild(tr);
  }
  for (const b of data) {
    const tr = document.createElement('tr');
    tr.dataset.pharmacyId = b.pharmacy_id;
    cell(tr, String(b.pharmacy_id), 'n');
    cell(tr, b.name + (b.revoked ? ' (révoquée)' : ''));
    cell(tr, money(b.turnover_today), 'n turnover-today');
    cell(tr, money(b.turnover_month), 'n turnover-month');
    cell(tr, String(b.stock_alerts), 'n');
    cell(tr, money(b.open_debts) + ' (' + b.open_debts_count + ')', 'n');
    cell(tr, b.last_sync ? new Date(b.last_sync).toLocaleString('fr-FR') : 'jamais', b.last_sync ? '' : 'late');
    cell(tr, age(b.pending_age_seconds), b.pending_age_seconds > 3600 ? 'late' : '');
    body.appendChild(tr);
  }
  status.textContent = 'Mis à jour à ' + new Date().toLocaleTimeString('fr-FR');
  document.body.dataset.loaded = 'yes';
}
load().catch(e => { document.getElementById('status').textContent = 'Erreur : ' + e; });
setInterval(() => load().catch(() => {}), 60000);
)JS";
}

} // namespace hq::owner_page
