#include "services/ocr.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <memory>
#include <mutex>

#ifdef APOTHIX_HAVE_TESSERACT
#ifndef Q_OS_WIN
#include <dlfcn.h>
#endif
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#endif

namespace ocr {
namespace {

#ifdef APOTHIX_HAVE_TESSERACT

#ifdef Q_OS_WIN
constexpr const char* NULL_DEVICE = "NUL";
#else
constexpr const char* NULL_DEVICE = "/dev/null";
#endif

void quiet_libraries()
{
    static std::once_flag once;
    // Leptonica and Tesseract print their own diagnostics on stderr; the reasons reach the user here.
    std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

struct PixDeleter {
    void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

struct MonitorContext {
    tesseract::ETEXT_DESC* monitor = nullptr;
    const std::function<void(int)>* progress = nullptr;
    const std::atomic_bool* cancel = nullptr;
    int last = -1;
};

bool on_engine_tick(void* data, int /*words*/)
{
    auto* ctx = static_cast<MonitorContext*>(data);
    const int p = ctx->monitor->progress;
    if (p != ctx->last && ctx->progress && *ctx->progress) {
        ctx->last = p;
        (*ctx->progress)(p);
    }
    return ctx->cancel && ctx->cancel->load();
}

bool init_engine(tesseract::TessBaseAPI& api, const char* lang)
{
    if (api.Init(nullptr, lang, tesseract::OEM_DEFAULT) != 0)
        return false;
    api.SetVariable("debug_file", NULL_DEVICE);
    return true;
}

// One recognition with one language setting; false when the engine could not start or failed.
bool run_engine(Pix* pix,
                const char* lang,
                const std::function<void(int)>& progress,
                const std::atomic_bool* cancel,
                Recognition& out)
{
    // The engine's OpenMP threads make a page slower, not faster, on a busy computer (they spin
    // against each other and against the interface); one thread per recognition. The runtime is
    // the one libtesseract already loaded, so it is looked up rather than linked.
#ifndef Q_OS_WIN
    using SetThreads = void (*)(int);
    static const auto set_threads = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    if (set_threads)
        set_threads(1);
#endif
    tesseract::TessBaseAPI api;
    if (!init_engine(api, lang))
        return false;
    // One uniform block: an invoice's rows stay whole lines; full layout analysis (the command's
    // default) splits the columns apart.
    api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    api.SetImage(pix);
    if (pixGetXRes(pix) <= 0)
        api.SetSourceResolution(300);
    tesseract::ETEXT_DESC monitor;
    MonitorContext ctx{&monitor, &progress, cancel};
    monitor.cancel = &on_engine_tick;
    monitor.cancel_this = &ctx;
    const int rc = api.Recognize(&monitor);
    if (cancel && cancel->load()) {
        out.cancelled = true;
        return true;
    }
    if (rc != 0)
        return false;
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    if (!text)
        return false;
    out.text = QString::fromUtf8(text.get());
    if (progress)
        progress(100);
    return true;
}

#endif

QString trim_name(const QString& s)
{
    // Blanks of every kind (a tab, a no-break space) go too: a name of blanks is no name.
    static const QString junk = QStringLiteral(" .,:;-");
    const auto is_junk = [](QChar c) { return c.isSpace() || junk.contains(c); };
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && is_junk(s.at(b)))
        ++b;
    while (e > b && is_junk(s.at(e - 1)))
        --e;
    return s.mid(b, e - b);
}


#ifdef APOTHIX_HAVE_TESSERACT
struct Engine {
    bool available = false;
    QStringList languages;
};

const Engine& engine()
{
    static const Engine e = [] {
        Engine out;
        quiet_libraries();
        const char* version = tesseract::TessBaseAPI::Version();
        if (!version || !*version)
            return out;
        tesseract::TessBaseAPI api;
        out.available = init_engine(api, nullptr) || init_engine(api, "eng");
        std::vector<std::string> langs;
        if (out.available)
            api.GetAvailableLanguagesAsVector(&langs);
        for (const std::string& l : langs)
            out.languages << QString::fromStdString(l);
        return out;
    }();
    return e;
}

// The installed models among "fra+eng"; a failed Init leaves the library in a state where the
// next recognition may crash, so models that are not there are never asked for.
QByteArray usable_languages(const QString& lang)
{
    QStringList keep;
    for (const QString& l : lang.split(u'+', Qt::SkipEmptyParts))
        if (engine().languages.contains(l.trimmed()))
            keep << l.trimmed();
    return keep.join(u'+').toLatin1();
}
// Tesseract's own default is English; named, since a null language crashes the 5.3 library
// during recognition.
QByteArray default_language()
{
    if (engine().languages.contains(QStringLiteral("eng")))
        return QByteArrayLiteral("eng");
    for (const QString& l : engine().languages)
        if (l != u"osd")
            return l.toLatin1();
    return {};
}
#endif

void fail(Recognition& r, const QString& tmpl, const QStringList& args = {})
{
    r.error_template = tmpl;
    r.error_args = args;
    QString m = tmpl;
    for (const QString& a : args)
        m = m.arg(a);
    r.error = m;
}

} // namespace

bool is_available()
{
#ifdef APOTHIX_HAVE_TESSERACT
    return engine().available;
#else
    return false;
#endif
}

QString install_help()
{
    return QStringLiteral("OCR non disponible.\n"
                          "\n"
                          "Pour activer la lecture automatique des factures :\n"
                          "  1) Installez Tesseract OCR (Windows) :\n"
                          "       https://github.com/UB-Mannheim/tesseract/wiki\n"
                          "  2) Ajoutez le dossier d'installation au PATH système.\n"
                          "  3) Sous Linux : sudo apt install tesseract-ocr tesseract-ocr-fra libtesseract5\n"
                          "  4) Optionnel — pack français :\n"
                          "       choisir « Additional language data » → French\n"
                          "\n"
                          "Redémarrez Apothix après l'installation.");
}

Recognition recognize(const QString& image_path,
                      const QString& lang,
                      const std::function<void(int)>& progress,
                      const std::atomic_bool* cancel)
{
    Recognition out;
    const QFileInfo info(image_path);
    if (image_path.isEmpty() || !info.isFile()) {
        fail(out, QStringLiteral("Fichier introuvable : « %1 »."), {info.fileName()});
        return out;
    }
    if (info.size() == 0) {
        fail(out, QStringLiteral("Le fichier « %1 » est vide."), {info.fileName()});
        return out;
    }
    if (!is_available()) {
        fail(out, QStringLiteral("OCR non disponible."));
        return out;
    }
#ifdef APOTHIX_HAVE_TESSERACT
    const QByteArray path = QFile::encodeName(info.absoluteFilePath());
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    const QString unreadable = QStringLiteral("« %1 » n'est pas une image lisible (PNG, JPEG, BMP ou TIFF attendu).");
    if (pixReadHeader(path.constData(), &format, &w, &h, &bps, &spp, &cmap) != 0 || w <= 0 || h <= 0) {
        fail(out, unreadable, {info.fileName()});
        return out;
    }
    const qint64 pixels = qint64(w) * qint64(h);
    if (pixels > MAX_PIXELS) {
        fail(out,
             QStringLiteral("Image trop grande : %1 × %2 pixels (%3 mégapixels, %4 au plus).\n"
                            "Scannez la facture à 300 dpi."),
             {QString::number(w), QString::number(h), QString::number(double(pixels) / 1e6, 'f', 1),
              QString::number(MAX_PIXELS / 1'000'000)});
        return out;
    }
    PixPtr pix(pixRead(path.constData()));
    if (!pix) {
        fail(out, unreadable, {info.fileName()});
        return out;
    }
    const QByteArray wanted = usable_languages(lang);
    if (!wanted.isEmpty() && run_engine(pix.get(), wanted.constData(), progress, cancel, out))
        return out;
    // The asked models may be missing (no French pack): the engine's default language next.
    const QByteArray fallback = default_language();
    if (!fallback.isEmpty() && fallback != wanted && run_engine(pix.get(), fallback.constData(), progress, cancel, out))
        return out;
    fail(out, QStringLiteral("Le moteur OCR n'a pas pu lire « %1 »."), {info.fileName()});
#else
    Q_UNUSED(lang);
    Q_UNUSED(progress);
    Q_UNUSED(cancel);
#endif
    return out;
}

QString extract_invoice_text(const QString& image_path, const QString& lang)
{
    const Recognition r = recognize(image_path, lang);
    return r.ok() ? r.text : QString();
}

QList<InvoiceLine> parse_invoice_lines(const QString& text)
{
    // name (shortest), quantity, unit price, optional line total.
    static const QRegularExpression line_re(
        QStringLiteral(R"(^(.+?)\s+([0-9]{1,4})\s+([0-9]{1,4}(?:[.,][0-9]{1,2})?)(?:\s+[0-9]{1,4}(?:[.,][0-9]{1,2})?)?\s*$)"));
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
    QList<InvoiceLine> out;
    for (const QString& raw : text.split(breaks)) {
        const QString line = raw.trimmed();
        if (line.size() < 8)
            continue;
        const QRegularExpressionMatch m = line_re.match(line);
        if (!m.hasMatch())
            continue;
        InvoiceLine l;
        l.name = trim_name(m.captured(1));
        l.qty = m.captured(2).toInt();
        QString price = m.captured(3);
        price.replace(u',', u'.');
        price.remove(u' ');
        l.price = price.toDouble();
        if (l.name.isEmpty() || l.qty <= 0 || l.qty > 9999 || l.price == 0)
            continue;
        out.append(l);
    }
    return out;
}

QList<InvoiceLine> extract_invoice_lines(const QString& image_path, const QString& lang)
{
    return parse_invoice_lines(extract_invoice_text(image_path, lang));
}

} // namespace ocr
