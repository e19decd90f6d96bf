// Invoice OCR: one A4 page at 300 dpi (2480 × 3508 pixels, 40 invoice lines) recognised through
// the library, next to the `tesseract` command on the same image, languages and page mode (one
// uniform block) as baseline: the process start, the model load and the recognition.
#include "services/ocr.h"
#include "support/dataset.h"

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

// Draws the page in memory, saves it as a4.png in the given directory and returns the path, so
// that both benchmarks read the same file.
QString render_a4(const QString& dir)
{
    QImage page(2480, 3508, QImage::Format_Grayscale8);
    page.fill(Qt::white);
    {
        // The inner block ends the painter before the resolution is set and the page is saved.
        QPainter p(&page);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(40); // about 10 points at 300 dpi
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(200, 250, QStringLiteral("FACTURE N° 2026-0142 — Distribution Pharmaceutique du Centre"));
        p.drawText(200, 330, QStringLiteral("Désignation   Qté   P.U.   Total"));
        for (int i = 0; i < 40; ++i) {
            // Quantities run from 1 to 48 without repeating over the 40 rows, as 7 and 48 share no
            // factor: i = 7 gives 1 + 49 % 48 = 2.
            const int qty = 1 + (i * 7) % 48;
            const double pu = 5.5 + i * 1.75; // line totals stay within four digits
            // The last row, i = 39, sits at y = 3228, above the total at 3350, and reads "Produit
            // N 1075mg B/29   34   73,75   2507,50".
            p.drawText(200, 420 + i * 72,
                       QStringLiteral("Produit %1 %2mg B/%3   %4   %5   %6")
                           .arg(QChar(u'A' + i % 26))
                           .arg(100 + i * 25)
                           .arg(10 + i % 20)
                           .arg(qty)
                           .arg(QString::number(pu, 'f', 2).replace(u'.', u','))
                           .arg(QString::number(pu * qty, 'f', 2).replace(u'.', u',')));
        }
        p.drawText(200, 3350, QStringLiteral("Total TTC : 123 456,78 DA"));
    }
    // 300 dots per inch / 0.0254 m is about 11811 dots per metre.
    page.setDotsPerMeterX(11811);
    page.setDotsPerMeterY(11811);
    const QString path = dir + QStringLiteral("/a4.png");
    page.save(path);
    return path;
}

struct Fixture {
    // Declared before image, whose initialiser needs the path; its destructor removes the
    // directory with the picture.
    QTemporaryDir dir;
    QString image;
    Fixture() : image(render_a4(dir.path())) {}
};

Fixture* g_fixture = nullptr;

void library(benchmark::State& state)
{
    for (auto _ : state) {
        const ocr::Recognition r = ocr::recognize(g_fixture->image);
        if (!r.ok()) {
            state.SkipWithError(r.error.toStdString().c_str());
            return;
        }
        // Parsing is timed too. Fewer than 30 of the 40 lines ends the run with an error, so a
        // quick but poor recognition yields no figure.
        if (ocr::parse_invoice_lines(r.text).size() < 30) {
            state.SkipWithError("too few lines recognised");
            return;
        }
    }
}

void command(benchmark::State& state)
{
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("tesseract"));
    if (exe.isEmpty()) {
        state.SkipWithError("no tesseract command");
        return;
    }
    for (auto _ : state) {
        // A new process each time, so that every iteration pays for the start and the model load.
        QProcess p;
        p.start(exe, {g_fixture->image, QStringLiteral("stdout"), QStringLiteral("-l"), QStringLiteral("fra+eng"),
                      QStringLiteral("--psm"), QStringLiteral("6")});
        // The wait gives up after two minutes; the exit code is read only once the process has
        // finished.
        if (!p.waitForFinished(120000) || p.exitCode() != 0) {
            state.SkipWithError("tesseract failed");
            return;
        }
        benchmark::DoNotOptimize(p.readAllStandardOutput());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Needed before the fixture, since drawing text uses the application's fonts.
    QApplication app(argc, argv);
    if (!ocr::is_available()) {
        std::fprintf(stderr, "OCR engine not available\n");
        return 1;
    }
    Fixture fixture;
    g_fixture = &fixture;
    benchsupport::register_figure(QStringLiteral("ocr/a4-300dpi"), benchsupport::Figure{library, {}, command, 5});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
