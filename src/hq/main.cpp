// apothix-hq: the headquarters server of a pharmacy chain, over PostgreSQL.
#include "hq/server.h"
#include "hq/store.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Goes to stderr, so that redirected standard output holds results only. Its 2 is the code main
// also returns for BadArgs, which lets a script tell a mistyped command from work that failed with
// 1.
int usage()
{
    std::cerr
        << "usage: apothix-hq <commande> --db <chaîne de connexion PostgreSQL> [options]\n"
           "  init                                créer ou mettre à niveau le schéma\n"
           "  add-branch --name NOM [--pharmacy-id N]\n"
           "                                      nouvelle branche ; le jeton est imprimé une fois, en dernière ligne\n"
           "  list-branches                       les branches et leur dernière synchronisation\n"
           "  revoke-branch --pharmacy-id N       refuser désormais le jeton de cette branche\n"
           "  set-owner-password                  mot de passe du propriétaire, lu sur l'entrée standard\n"
           "  serve --listen HÔTE:PORT [--cert FICHIER --key FICHIER] [--threads N]\n"
           "  set-product --barcode CODE [--name NOM] [--price PRIX] [--new-barcode CODE]\n"
           "  set-promotion [--id N] --barcode CODE --kind percent|fixed --value V [--from AAAA-MM-JJ]\n"
           "                [--to AAAA-MM-JJ] [--inactive] [--remark TEXTE]\n"
           "  delete-promotion --id N\n"
           "  set-interaction [--id N] --barcode-a CODE --barcode-b CODE --severity GRAVITÉ [--description TEXTE]\n"
           "  delete-interaction --id N\n"
           "  prune [--days N]                    effacer les changements de plus de N jours (90) déjà reçus par\n"
           "                                      leur branche, et les anciens changements reçus déjà remplacés\n"
           "--db peut être remplacé par la variable APOTHIX_HQ_DB ; mettez le mot de passe de la base dans\n"
           "~/.pgpass plutôt que dans la chaîne.\n";
    return 2;
}

// One parsed command line. Both containers are keyed by the option's full spelling, dashes
// included, so lookups must say "--db" and not "db".
struct Args {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    bool has(const std::string& k) const { return values.count(k) > 0; }
    // nullopt means the option was not given, while an option given as "" comes back as an engaged
    // empty string. Callers with optional fields rely on that difference.
    std::optional<std::string> get(const std::string& k) const
    {
        const auto it = values.find(k);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

// An error in the command line itself. Being a type of its own lets main return 2 for it rather
// than the 1 of other exceptions.
class BadArgs : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Each command passes the options it accepts, so one that belongs to another command is refused
// instead of ignored. For example, "set-promotion --id 4 --inactive" gives values["--id"] = "4"
// and flags = {"--inactive"}.
Args parse(int argc, char** argv, const std::set<std::string>& with_value, const std::set<std::string>& flags)
{
    Args a;
    // Starts at 2 because argv[0] is the program and argv[1] the command.
    for (int i = 2; i < argc; ++i) {
        const std::string k = argv[i];
        if (flags.count(k)) {
            a.flags.insert(k);
        } else if (with_value.count(k) && i + 1 < argc) {
            // The pre-increment steps over the value so that it is not read as an option next. The
            // value is taken whatever it looks like, and a repeated option keeps its last value.
            // An option standing last on the line has no value and falls through to the error.
            a.values[k] = argv[++i];
        } else {
            throw BadArgs("option inconnue ou sans valeur : " + k);
        }
    }
    // The option wins over the environment variable, and a variable set to nothing counts as
    // absent. After this check "--db" has an entry, which is why run dereferences a.get("--db")
    // without testing it.
    if (!a.has("--db")) {
        if (const char* env = std::getenv("APOTHIX_HQ_DB"); env && *env)
            a.values["--db"] = env;
        else
            throw BadArgs("--db manquant");
    }
    return a;
}

// Accepts a whole number of 1 or more. stoll stops at the first character it can't use, so "12x"
// leaves used = 2 against a size of 3 and is refused.
long long integer(const std::string& what, const std::string& text)
{
    std::size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(text, &used);
    } catch (...) {
        // stoll throws on text without a number and on overflow. Both become used = 0, so the
        // single test below reports them as BadArgs.
        used = 0;
    }
    if (used == 0 || used != text.size() || v <= 0)
        throw BadArgs(what + " : entier positif attendu");
    return v;
}

// Same whole-text check as integer, but zero and negative numbers pass. In the default C locale
// "12,5" stops at the comma (used = 2, size 4) and is refused.
double real(const std::string& what, const std::string& text)
{
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (...) {
        used = 0;
    }
    // stod also reads "nan" and "inf", so the finite test is needed to keep them out of prices and
    // promotion values.
    if (used == 0 || used != text.size() || !std::isfinite(v))
        throw BadArgs(what + " : nombre attendu");
    return v;
}

std::string required(const Args& a, const std::string& k)
{
    const auto v = a.get(k);
    if (!v)
        throw BadArgs(k + " manquant");
    return *v;
}

// Runs one command and returns the exit code. It needs argc >= 2, which main checks. Each branch
// parses its options before opening a connection, so an unknown option is reported without
// contacting the database. Failures leave as exceptions for main to print.
int run(int argc, char** argv)
{
    const std::string cmd = argv[1];
    const std::set<std::string> none;
    if (cmd == "init") {
        const Args a = parse(argc, argv, {"--db"}, none);
        pg::Connection c(*a.get("--db"));
        const int version = hq::migrate(c);
        std::cout << "Schéma HQ à jour (version " << version << ").\n";
        return 0;
    }
    if (cmd == "add-branch") {
        const Args a = parse(argc, argv, {"--db", "--name", "--pharmacy-id"}, none);
        pg::Connection c(*a.get("--db"));
        // integer refuses 0, so 0 can only mean here that no number was given.
        const long long id = a.has("--pharmacy-id") ? integer("--pharmacy-id", *a.get("--pharmacy-id")) : 0;
        const hq::NewBranch nb = hq::add_branch(c, required(a, "--name"), id);
        // The token stands alone on the last line, so a script can take it from there. Keep any
        // new output above it.
        std::cout << "Branche « " << nb.branch.name << " » créée : pharmacy_id " << nb.branch.pharmacy_id << ".\n"
                  << "Sur le poste de la branche : apothix-admin set-hq --url <adresse HQ> --pharmacy-id "
                  << nb.branch.pharmacy_id << " (jeton sur l'entrée standard).\n"
                  << "Jeton (affiché une seule fois) :\n"
                  << nb.token << std::endl;
        return 0;
    }
    if (cmd == "list-branches") {
        const Args a = parse(argc, argv, {"--db"}, none);
        pg::Connection c(*a.get("--db"));
        // Tab-separated, with "-" for a synchronisation time that is empty, so those columns stay
        // visibly filled.
        std::cout << "pharmacy_id\tnom\tétat\tcréée\tdernier envoi\tdernière réception\n";
        for (const hq::Branch& b : hq::list_branches(c))
            std::cout << b.pharmacy_id << "\t" << b.name << "\t" << (b.revoked ? "révoquée" : "active") << "\t"
                      << b.created_at << "\t" << (b.last_push_at.empty() ? "-" : b.last_push_at) << "\t"
                      << (b.last_pull_at.empty() ? "-" : b.last_pull_at) << "\n";
        return 0;
    }
    if (cmd == "revoke-branch") {
        const Args a = parse(argc, argv, {"--db", "--pharmacy-id"}, none);
        pg::Connection c(*a.get("--db"));
        const long long id = integer("--pharmacy-id", required(a, "--pharmacy-id"));
        if (!hq::revoke_branch(c, id)) {
            std::cerr << "Aucune branche avec pharmacy_id " << id << ".\n";
            return 1;
        }
        std::cout << "Jeton de la branche " << id << " révoqué.\n";
        return 0;
    }
    if (cmd == "set-owner-password") {
        const Args a = parse(argc, argv, {"--db"}, none);
        std::string line;
        // Reading standard input keeps the password out of the process list. getline fails only
        // when the input ends before any character; an empty line succeeds and goes on as an empty
        // string. The connection is opened after this, so it isn't held while someone types.
        if (!std::getline(std::cin, line)) {
            std::cerr << "Aucun mot de passe lu sur l'entrée standard.\n";
            return 1;
        }
        // The sign-in form trims what is typed, so the stored password is trimmed the same way.
        const auto first = line.find_first_not_of(" \t\r\n");
        const auto last = line.find_last_not_of(" \t\r\n");
        // A blank line gives npos, for which substr would throw, hence the separate case.
        // Otherwise "  abc \r" has first = 2 and last = 4, and the 3 characters "abc" are kept.
        line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
        pg::Connection c(*a.get("--db"));
        hq::set_owner_password(c, line);
        std::cout << "Mot de passe du propriétaire enregistré ; les sessions ouvertes sont fermées.\n";
        return 0;
    }
    if (cmd == "serve") {
        const Args a = parse(argc, argv, {"--db", "--listen", "--cert", "--key", "--threads"}, none);
        hq::ServeOptions o;
        // No connection is opened here; hq::serve receives the connection string instead.
        o.conninfo = *a.get("--db");
        // The default address is loopback, so other machines can reach the server only when
        // --listen names another address.
        const std::string listen = a.get("--listen").value_or("127.0.0.1:8443");
        // Splits at the last colon, so a host with colons of its own stays whole: "::1:8443" gives
        // host "::1" and port "8443".
        const auto colon = listen.rfind(':');
        if (colon == std::string::npos)
            throw BadArgs("--listen HÔTE:PORT attendu");
        o.host = listen.substr(0, colon);
        const std::string port = listen.substr(colon + 1);
        // Port 0 is let through separately because integer accepts nothing below 1.
        o.port = port == "0" ? 0 : int(integer("--listen", port));
        if (o.port > 65535)
            throw BadArgs("--listen : port invalide");
        o.cert = a.get("--cert").value_or("");
        o.key = a.get("--key").value_or("");
        // The cap is applied in long long, before narrowing to int, so a huge number becomes 256
        // instead of wrapping. Without the option, ServeOptions keeps its own default.
        if (a.has("--threads"))
            o.threads = int(std::min<long long>(256, integer("--threads", *a.get("--threads"))));
        return hq::serve(o);
    }
    if (cmd == "prune") {
        const Args a = parse(argc, argv, {"--db", "--days"}, none);
        // Capped before narrowing, as for --threads: 5000000000 does not fit an int but becomes
        // 100000.
        const int days = a.has("--days") ? int(std::min<long long>(100000, integer("--days", *a.get("--days"))))
                                         : hq::DEFAULT_RETENTION_DAYS;
        pg::Connection c(*a.get("--db"));
        const hq::Trimmed t = hq::trim_log(c, days);
        std::cout << "Journal HQ élagué (plus de " << days << " jours) : " << t.feed
                  << " diffusion(s) déjà reçue(s) par leur branche, " << t.changes
                  << " changement(s) reçu(s) remplacé(s) depuis.\n";
        return 0;
    }
    if (cmd == "set-product") {
        const Args a = parse(argc, argv, {"--db", "--barcode", "--name", "--price", "--new-barcode"}, none);
        hq::ProductEdit e;
        e.barcode = required(a, "--barcode");
        e.name = a.get("--name");
        if (a.has("--price"))
            e.price = real("--price", *a.get("--price"));
        e.new_barcode = a.get("--new-barcode");
        // --barcode only says which product is meant, so on its own it leaves nothing to change.
        // This is refused before the database is opened.
        if (!e.name && !e.price && !e.new_barcode)
            throw BadArgs("rien à changer : --name, --price ou --new-barcode");
        pg::Connection c(*a.get("--db"));
        std::cout << "Produit HQ n° " << hq::set_product(c, e) << " enregistré et diffusé.\n";
        return 0;
    }
    if (cmd == "set-promotion") {
        const Args a = parse(argc, argv,
                             {"--db", "--id", "--barcode", "--kind", "--value", "--from", "--to", "--remark"},
                             {"--inactive"});
        hq::PromotionEdit e;
        // Without --id, e.id keeps the default that PromotionEdit gives it.
        if (a.has("--id"))
            e.id = integer("--id", *a.get("--id"));
        e.barcode = required(a, "--barcode");
        e.kind = required(a, "--kind");
        e.value = real("--value", required(a, "--value"));
        e.date_debut = a.get("--from");
        e.date_fin = a.get("--to");
        // The flag is negative and the field positive, so a promotion is active unless --inactive
        // is given.
        e.actif = !a.flags.count("--inactive");
        e.remarques = a.get("--remark");
        pg::Connection c(*a.get("--db"));
        std::cout << "Promotion HQ n° " << hq::set_promotion(c, e) << " enregistrée et diffusée.\n";
        return 0;
    }
    if (cmd == "set-interaction") {
        const Args a =
            parse(argc, argv, {"--db", "--id", "--barcode-a", "--barcode-b", "--severity", "--description"}, none);
        hq::InteractionEdit e;
        if (a.has("--id"))
            e.id = integer("--id", *a.get("--id"));
        e.barcode_a = required(a, "--barcode-a");
        e.barcode_b = required(a, "--barcode-b");
        e.severity = required(a, "--severity");
        e.description = a.get("--description");
        pg::Connection c(*a.get("--db"));
        std::cout << "Règle HQ n° " << hq::set_interaction(c, e) << " enregistrée et diffusée.\n";
        return 0;
    }
    // Both commands take just a number, so they share the branch. The choice below treats whatever
    // is not "delete-promotion" as an interaction; a third command added to this condition needs
    // its own case there.
    if (cmd == "delete-promotion" || cmd == "delete-interaction") {
        const Args a = parse(argc, argv, {"--db", "--id"}, none);
        const long long id = integer("--id", required(a, "--id"));
        pg::Connection c(*a.get("--db"));
        const bool done = cmd == "delete-promotion" ? hq::delete_promotion(c, id) : hq::delete_interaction(c, id);
        if (!done) {
            std::cerr << "N° " << id << " introuvable.\n";
            return 1;
        }
        std::cout << "N° " << id << " supprimé ; la suppression est diffusée.\n";
        return 0;
    }
    // Reached when no command name matched, which includes words such as "--help".
    return usage();
}

} // namespace

// Turns exceptions into a message and an exit code. The std::exception handler must stay last:
// BadArgs derives from it, and an earlier general handler would return 1 instead of 2.
int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    try {
        return run(argc, argv);
    } catch (const BadArgs& e) {
        std::cerr << "apothix-hq: " << e.what() << "\n";
        return 2;
    } catch (const hq::Refused& e) {
        // Printed without the program name, unlike the other errors.
        std::cerr << e.what() << "\n";
        return 1;
    } catch (const pg::Error& e) {
        const std::string what = e.what();
        // Keeps the first line, since PostgreSQL messages can run on with details and hints.
        // Without a line break find returns npos, and substr then keeps the whole text.
        std::cerr << "apothix-hq: " << what.substr(0, what.find('\n')) << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "apothix-hq: " << e.what() << "\n";
        return 1;
    }
}
