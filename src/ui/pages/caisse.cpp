/*
 * Drives a user's cash shift from a page and two modal dialogs, with storage and totals left to
 * the caisse service. The page reads the open shift through the service and paints the banner,
 * cards, sales-type table and button states from it. Opening and closing hand the dialog a write,
 * which its submit() runs while the dialog is still on screen, so a failed write can leave the
 * typed values in place. After either dialog ends, the page reads the shift again instead of
 * adjusting its own widgets. Database errors are caught here and shown as messages.
 */
#include "ui/pages/caisse.h"

#include "core/i18n.h"
#include "core/money.h"
#include "ui/prompter.h"
#include "ui/widgets/common.h"

#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

namespace {

QString col(const char* key)
{
    return config::color(QString::fromUtf8(key));
}

// The label renders rich text, so callers must escape any plain or translated text before putting
// it in `html`. Wrapping is on by default; CloseShiftDialog turns it off again for its aligned
// figures.
QLabel* head_label(const QString& html, QWidget* parent)
{
    auto* l = new QLabel(html, parent);
    l->setTextFormat(Qt::RichText);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("background-color: %1; color: %2; padding: 10px; border-radius: 6px;")
                         .arg(col("primary_light"), col("text")));
    return l;
}

// Runs a dialog's write: true when the dialog may close as accepted.
bool run_action(QDialog* dialog, const DialogAction& action)
{
    // Calling an empty std::function would throw std::bad_function_call, so a dialog without an
    // action counts as a success and simply closes.
    if (!action)
        return true;
    try {
        action();
    } catch (const followup::RefusedError& e) {
        prompter::warning(dialog, _(e.title()), e.shown());
        // The dialog is already closed as rejected here; returning false keeps the caller from
        // also calling accept(), which would overwrite the result.
        dialog->reject();
        return false;
    } catch (const AppError& e) {
        // No reject() in this branch: the dialog stays open, the fields keep their contents, and
        // the user can confirm again or cancel.
        prompter::critical(dialog, _("Erreur"), _("Rien n'a été enregistré : ") + e.message());
        return false;
    }
    return true;
}

// Builds the button row shared by both dialogs. `ok` must not be null: it receives the confirm
// button, left unconnected so that each dialog can attach its own submit(). Cancel is wired here
// and goes straight to reject(), so it never runs the action. The returned row has no parent until
// the caller adds it to a layout, which then owns it.
QHBoxLayout* ok_cancel(QDialog* dialog, const QString& ok_text, QPushButton** ok)
{
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    *ok = new StylishButton(ok_text, col("primary"), QStringLiteral("white"), 130, dialog);
    (*ok)->setObjectName(QStringLiteral("dialog_ok"));
    auto* cancel = new StylishButton(_("Annuler"), col("text_light"), QStringLiteral("white"), 130, dialog);
    cancel->setObjectName(QStringLiteral("dialog_cancel"));
    (*ok)->setAutoDefault(false);
    // Buttons inside a QDialog are auto-default unless told otherwise, and Enter typed in a field
    // would then press one. With both switched off, confirming or cancelling a shift takes a
    // deliberate press.
    cancel->setAutoDefault(false);
    row->addWidget(*ok);
    row->addWidget(cancel);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return row;
}

} // namespace

OpenShiftDialog::OpenShiftDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(_("Ouvrir un Shift"));
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(head_label(QStringLiteral("<b>") + _("Ouverture du shift").toHtmlEscaped() +
                                     QStringLiteral("</b><br>") +
                                     _("Saisissez le fond de caisse (espèces déjà dans le tiroir).").toHtmlEscaped(),
                                 this));
    auto* form = new QFormLayout;
    m_opening = new ModernDoubleSpinBox(0, followup::MAX_AMOUNT, 2, this);
    m_opening->setObjectName(QStringLiteral("shift_opening"));
    m_opening->setValue(0);
    m_notes = new ModernLineEdit(_("Remarques (optionnel)"), this);
    m_notes->setObjectName(QStringLiteral("shift_notes"));
    form->addRow(_("Fond de caisse (DA) :"), m_opening);
    form->addRow(_("Remarques :"), m_notes);
    layout->addLayout(form);
    QPushButton* ok = nullptr;
    layout->addLayout(ok_cancel(this, _("Ouvrir"), &ok));
    connect(ok, &QPushButton::clicked, this, &OpenShiftDialog::submit);
}

double OpenShiftDialog::opening() const
{
    return m_opening->value();
}

QString OpenShiftDialog::notes() const
{
    return m_notes->text().trimmed();
}

// The action runs before accept(), so an accepted result means the write went through, or that no
// action was set. The action reads opening() and notes() at this moment, not when it was assigned.
void OpenShiftDialog::submit()
{
    if (run_action(this, m_action))
        accept();
}

// Takes its figures from a summary computed beforehand and adds nothing up itself; the summary is
// only read during construction, and no reference to it is kept.
CloseShiftDialog::CloseShiftDialog(const caisse::ShiftSummary& s, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(_("Clôturer le Shift (Z-report)"));
    setMinimumWidth(480);
    const qint64 id = s.shift.value(QStringLiteral("id")).toLongLong();
    // Escapes the label but not the amount, which format_da produces from a number. Each call
    // yields one line of the header block.
    const auto line = [](const QString& label, double v) -> QString {
        return label.toHtmlEscaped() + QStringLiteral("<b>") + format_da(v) + QStringLiteral("</b><br>");
    };
    // `white-space: pre` preserves the padding spaces inside the labels below; normal HTML would
    // collapse them and the colons would no longer line up.
    QString html = QStringLiteral("<div style=\"white-space: pre;\"><b>") +
                   _("Clôture du Shift #%1").arg(id).toHtmlEscaped() + QStringLiteral("</b><br><br>");
    html += line(_("Fond de caisse initial : "), s.shift.value(QStringLiteral("opening_cash")).toDouble());
    html += line(_("Ventes (cash + tiers)  : "), s.ca_brut);
    html += line(_("Part espèces attendue  : "), s.ca_cash);
    if (s.rendu > 0)
        html += line(_("Monnaie rendue (déduite) : "), s.rendu);
    html += line(_("Retours (espèces)      : "), s.retours);
    html += QStringLiteral("<br><b style=\"color: %1;\">").arg(col("primary_dark")) +
            _("→ Total espèces attendu : ").toHtmlEscaped() + format_da(s.expected_cash) +
            QStringLiteral("</b></div>");
    auto* layout = new QVBoxLayout(this);
    auto* head = head_label(html, this);
    head->setObjectName(QStringLiteral("shift_close_head"));
    // Undoes the wrapping set by head_label, so each figure stays on the same line as its label.
    head->setWordWrap(false);
    layout->addWidget(head);
    auto* form = new QFormLayout;
    m_counted = new ModernDoubleSpinBox(0, followup::MAX_AMOUNT, 2, this);
    m_counted->setObjectName(QStringLiteral("shift_counted"));
    // The count starts at the expected cash, leaving the user to correct only a difference. A
    // negative expectation is raised to zero: with -150.00 expected, for example, the field starts
    // at 0.
    m_counted->setValue(std::max(0.0, s.expected_cash));
    m_notes = new ModernLineEdit(_("Remarques sur la clôture"), this);
    m_notes->setObjectName(QStringLiteral("shift_notes"));
    form->addRow(_("Espèces comptées (DA) :"), m_counted);
    form->addRow(_("Remarques :"), m_notes);
    layout->addLayout(form);
    QPushButton* ok = nullptr;
    layout->addLayout(ok_cancel(this, _("Clôturer"), &ok));
    connect(ok, &QPushButton::clicked, this, &CloseShiftDialog::submit);
}

double CloseShiftDialog::counted() const
{
    return m_counted->value();
}

QString CloseShiftDialog::notes() const
{
    return m_notes->text().trimmed();
}

void CloseShiftDialog::submit()
{
    if (run_action(this, m_action))
        accept();
}

// Only builds the widgets and connects the buttons. The banner text and colours, the figures and
// the enabled state of the buttons are all set by refresh(), which the constructor does not call.
CaissePage::CaissePage(const PageContext& ctx, QWidget* parent) : Page(ctx, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new SectionTitle(_("Caisse — Shift courant"), this));

    m_banner = new QFrame(this);
    // The style sheet set in refresh() selects the banner by this name, so the two must change
    // together. The name also keeps the border and padding off the two labels inside, since QLabel
    // is itself a QFrame.
    m_banner->setObjectName(QStringLiteral("caisse_banner"));
    auto* bl = new QVBoxLayout(m_banner);
    m_banner_title = new QLabel(m_banner);
    m_banner_title->setObjectName(QStringLiteral("caisse_banner_title"));
    m_banner_title->setTextFormat(Qt::PlainText);
    m_banner_title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 16px; background: transparent;"));
    m_banner_sub = new QLabel(m_banner);
    m_banner_sub->setObjectName(QStringLiteral("caisse_banner_sub"));
    m_banner_sub->setTextFormat(Qt::PlainText);
    m_banner_sub->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(col("text_light")));
    bl->addWidget(m_banner_title);
    bl->addWidget(m_banner_sub);
    layout->addWidget(m_banner);

    auto* cards = new QHBoxLayout;
    // Cards appear in the row in the order of the calls below. `color` is a palette key resolved
    // by col(), not a colour value.
    const auto card = [&](const char* name, const QString& title, const QString& icon, const char* color) {
        auto* c = new DashboardCard(title, QStringLiteral("0"), _(icon), col(color), this);
        c->setObjectName(QString::fromUtf8(name));
        cards->addWidget(c);
        return c;
    };
    m_nb = card("caisse_card_nb", _("Nb ventes"), QStringLiteral("#"), "accent");
    m_brut = card("caisse_card_brut", _("CA brut"), QStringLiteral("CA"), "primary");
    m_cash = card("caisse_card_cash", _("Espèces attendues"), QStringLiteral("$"), "teal");
    m_tiers = card("caisse_card_tiers", _("Tiers payants"), QStringLiteral("Ch"), "purple");
    m_retours = card("caisse_card_retours", _("Retours"), QStringLiteral("↩"), "warning");
    layout->addLayout(cards);

    auto* types_title = new QLabel(_("Répartition par type de vente"), this);
    types_title->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(types_title);
    m_types = make_table({_("Type"), _("Nb"), _("Total (DA)")}, true, this);
    m_types->setObjectName(QStringLiteral("caisse_types"));
    // Room for every sale type and the refunds at the kit's row height.
    m_types->setFixedHeight(50 + 7 * 36);
    m_types->setColumnWidth(0, 260);
    m_types->setColumnWidth(1, 90);
    layout->addWidget(m_types);

    auto* buttons = new QHBoxLayout;
    m_open = new StylishButton(_("▶ Ouvrir un Shift"), col("primary"), QStringLiteral("white"), 170, this);
    m_open->setObjectName(QStringLiteral("caisse_open"));
    m_refresh = new StylishButton(_("🔄 Actualiser X"), col("accent"), QStringLiteral("white"), 170, this);
    m_refresh->setObjectName(QStringLiteral("caisse_refresh"));
    m_close = new StylishButton(_("⏹ Clôturer (Z)"), col("warning"), QStringLiteral("white"), 170, this);
    m_close->setObjectName(QStringLiteral("caisse_close"));
    buttons->addWidget(m_open);
    buttons->addWidget(m_refresh);
    buttons->addWidget(m_close);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addStretch(1);

    connect(m_open, &QPushButton::clicked, this, &CaissePage::open_shift);
    connect(m_refresh, &QPushButton::clicked, this, &CaissePage::refresh);
    connect(m_close, &QPushButton::clicked, this, &CaissePage::close_shift);
}

// Both reads finish before any widget is touched, so on a database error the page keeps what it
// was showing. After that, `shift` alone decides between the empty state and the running figures.
void CaissePage::refresh()
{
    std::optional<QVariantMap> shift;
    caisse::ShiftSummary s;
    try {
        shift = caisse::current_shift(db(), user_id());
        if (shift)
            s = caisse::shift_summary(db(), shift->value(QStringLiteral("id")).toLongLong());
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    const auto banner = [this](const QString& bg, const char* border) {
        // The accent border sits where the text starts: on the right in a right-to-left window.
        const QString side = layoutDirection() == Qt::RightToLeft ? QStringLiteral("right") : QStringLiteral("left");
        m_banner->setStyleSheet(QStringLiteral("QFrame#caisse_banner { background-color: %1; border-%3: 5px solid "
                                               "%2; border-radius: 6px; padding: 6px; }")
                                    .arg(bg, col(border), side));
    };
    // Opening is possible only without a shift, refreshing and closing only with one, so the open
    // and close buttons are never enabled together.
    m_open->setEnabled(!shift);
    m_refresh->setEnabled(bool(shift));
    m_close->setEnabled(bool(shift));
    m_types->setRowCount(0);
    if (!shift) {
        banner(QStringLiteral("#fff7e6"), "warning");
        m_banner_title->setText(_("Aucun shift ouvert"));
        m_banner_sub->setText(_("Cliquez sur « Ouvrir un Shift » pour commencer la journée."));
        // Set apart from the loop because this card holds a count, while the other four hold
        // amounts and go through format_da.
        m_nb->set_value(QStringLiteral("0"));
        for (DashboardCard* c : {m_brut, m_cash, m_tiers, m_retours})
            c->set_value(format_da(0));
        return;
    }
    banner(QStringLiteral("#eafaf1"), "primary");
    m_banner_title->setText(_("Shift #%1 ouvert — fond de caisse %2 DA")
                                .arg(shift->value(QStringLiteral("id")).toLongLong())
                                .arg(format_amount(shift->value(QStringLiteral("opening_cash")).toDouble())));
    // The timestamp is isolated so that it keeps its reading order inside an Arabic sentence.
    m_banner_sub->setText(_("Ouvert le %1 par %2")
                              .arg(QChar(0x2066) + shift->value(QStringLiteral("opened_at")).toString() + QChar(0x2069),
                                   user().value(QStringLiteral("full_name")).toString()));
    m_nb->set_value(QString::number(s.nb_ventes));
    m_brut->set_value(format_da(s.ca_brut));
    // This is the same total the closing dialog shows as expected and starts its count from, not
    // the cash share of sales, which is `ca_cash`.
    m_cash->set_value(format_da(s.expected_cash));
    m_tiers->set_value(format_da(s.ca_chifa));
    m_retours->set_value(format_da(s.retours));
    m_types->setRowCount(int(s.by_type.size()));
    for (int i = 0; i < s.by_type.size(); ++i) {
        const auto& t = s.by_type.at(i);
        // A sale type stored as empty gets a dash, so its row still has a visible label.
        set_table_item(m_types, i, 0, t.type.isEmpty() ? QStringLiteral("—") : _(t.type),
                       Qt::AlignLeft | Qt::AlignVCenter);
        set_table_item(m_types, i, 1, t.n);
        // Negative totals are shown in the danger colour; for zero and above, an empty colour
        // string is passed.
        set_table_item(m_types, i, 2, format_amount(t.total), Qt::AlignCenter,
                       t.total < 0 ? col("danger") : QString());
    }
}

void CaissePage::open_shift()
{
    OpenShiftDialog dialog(this);
    // Capturing by reference is fine because exec() blocks until the dialog ends, so `dialog`
    // outlives every call of the action.
    dialog.set_action([&] { caisse::open_shift(db(), user_id(), dialog.opening(), dialog.notes()); });
    dialog.exec();
    // Runs whatever the outcome: even after a refusal or a cancel, the page shows the shift as it
    // is stored now.
    refresh();
}

// Expects the summary returned by the closing, because the difference, expected and counted
// amounts are read from its `shift` record; a missing key would read as zero.
QString CaissePage::closing_text(const caisse::ShiftSummary& s)
{
    const double ecart = s.shift.value(QStringLiteral("ecart")).toDouble();
    // Amounts are doubles, so a difference under one hundredth counts as balanced. For example,
    // -0.004 prints as "+0.00" in the primary colour, while -5 prints with its sign in the danger
    // colour.
    const bool even = std::fabs(ecart) < 0.01;
    const QString color = even ? col("primary") : col("danger");
    QString html = QStringLiteral("<div style=\"white-space: pre;\"><b>") +
                   _("Shift #%1 clôturé").arg(s.shift.value(QStringLiteral("id")).toLongLong()).toHtmlEscaped() +
                   QStringLiteral("</b><br><br>");
    html += _("Attendu : ").toHtmlEscaped() + format_da(s.shift.value(QStringLiteral("expected_cash")).toDouble()) +
            QStringLiteral("<br>");
    html += _("Compté  : ").toHtmlEscaped() + format_da(s.shift.value(QStringLiteral("counted_cash")).toDouble()) +
            QStringLiteral("<br>");
    html += _("Écart   : ").toHtmlEscaped() + QStringLiteral("<b style=\"color: %1;\">").arg(color) +
            (even ? QStringLiteral("+0.00") : followup::signed_amount(ecart)) + u' ' + _("DA") +
            QStringLiteral("</b></div>");
    return html;
}

// Reads the shift and its totals again at the moment of the click, so the dialog does not depend
// on figures the page may have loaded earlier.
void CaissePage::close_shift()
{
    std::optional<caisse::ShiftSummary> s;
    try {
        if (const auto shift = caisse::current_shift(db(), user_id()))
            s = caisse::shift_summary(db(), shift->value(QStringLiteral("id")).toLongLong());
    } catch (const AppError& e) {
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    if (!s)
        return;
    // The id is fixed before the dialog opens, so the write closes the very shift whose figures
    // were displayed.
    const qint64 id = s->shift.value(QStringLiteral("id")).toLongLong();
    CloseShiftDialog dialog(*s, this);
    // Declared outside the action so that the summary returned by the service survives the dialog;
    // it stays empty if the write throws or is never run.
    std::optional<caisse::ShiftSummary> closed;
    dialog.set_action([&] { closed = caisse::close_shift(db(), user_id(), id, dialog.counted(), dialog.notes()); });
    // The report is built from the summary that came back from the closing, not from `s`, which
    // was read before the count was entered.
    if (dialog.exec() == QDialog::Accepted && closed)
        prompter::information(this, _("Shift clôturé"), closing_text(*closed));
    refresh();
}
