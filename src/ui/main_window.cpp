/*
 * Runs the signed-in user's window: a top bar, a sidebar cut down to the user's role, and a stack
 * of pages built when first wanted. Navigation goes through show_page, which gets the page from
 * page(), marks its sidebar entry and refreshes it. The status label is shared by the local copy,
 * the waiting notice and the background jobs, so code that clears or restores it first compares
 * its text. The local copy starts from the event loop, and stop_local_copy ends it whether it
 * finishes, fails or the window closes. The constructor depends on order: the top bar creates the
 * status label, and the stack and the builder must exist before the first page() call.
 */
#include "ui/main_window.h"

#include "ui/pages/support_dialog.h"

#include "config.h"
#include "core/backup.h"
#include "core/errors.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "database/database.h"
#include "ui/local_copy_job.h"
#include "ui/background_jobs.h"
#include "ui/page_factory.h"
#include "ui/prompter.h"
#include "ui/styles.h"

#include <QCloseEvent>
#include <QEvent>
#include <algorithm>
#include <QDateTime>
#include <QDebug>
#include <QThread>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString col(const char* key)
{
    return config::color(QString::fromLatin1(key));
}

// nav_style looks for this value in the style text, so it has to equal the padding
// sidebar_button_style writes there. With another value the replacement finds nothing and
// fit_sidebar has no effect. m_nav_padding starts from the same 14.
constexpr int NAV_PADDING = 14;
constexpr int NAV_MIN_PADDING = 5;

// The marker border sits on the side the text starts from, also right to left. A short window
// lowers the vertical padding so that every entry stays visible without scrolling.
QString nav_style(bool active, Qt::LayoutDirection direction, int padding)
{
    QString css = sidebar_button_style(active);
    if (direction == Qt::RightToLeft)
        css.replace(QStringLiteral("border-left"), QStringLiteral("border-right"));
    // With a padding of 9, "padding: 14px 20px" becomes "padding: 9px 20px"; the horizontal 20px
    // is part of the searched text and has to match too.
    if (padding != NAV_PADDING)
        css.replace(QStringLiteral("padding: %1px 20px").arg(NAV_PADDING), QStringLiteral("padding: %1px 20px").arg(padding));
    return css;
}

// Alt + a letter of each entry's label; none of them is taken by the point of sale's keys.
const char NAV_LETTERS[] = "TMVCOIRHDLFASPNJUE";

} // namespace

PharmacieApp::PharmacieApp(Database& db, const QVariantMap& user, PageBuilder builder, QWidget* parent)
    : QMainWindow(parent), m_db(db), m_user(user), m_settings(std::make_unique<SettingsManager>(db))
{
    setWindowTitle(config::APP_NAME + QStringLiteral(" v") + config::APP_VERSION + QStringLiteral(" — ") +
                   m_user.value(QStringLiteral("full_name")).toString());
    setMinimumSize(1200, 750);
    showMaximized();
    apply_style();

    auto* central = new QWidget(this);
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    // Creates m_status, which the waiting notice, the local copy and BackgroundJobs all need
    // further down.
    root->addWidget(build_top_bar());
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(build_sidebar());
    m_stack = new QStackedWidget(central);
    m_stack->setObjectName(QStringLiteral("PageStack"));
    m_stack->setStyleSheet(QStringLiteral("QStackedWidget#PageStack { background-color: %1; }").arg(col("bg")));
    row->addWidget(m_stack, 1);
    root->addLayout(row, 1);
    setCentralWidget(central);

    // An empty builder tests false and gives way to the factory. It must be set before the page(0)
    // call below, because page() returns nullptr without a builder.
    m_builder = builder ? std::move(builder) : PageBuilder(&page_factory::create_page);
    // Counter staff start at the till while the dashboard page is not built yet (a bare Page).
    const bool dashboard_built = page(0) && page(0)->metaObject() != &Page::staticMetaObject;
    // Administrators always start on entry 0. For the others, a page whose meta-object is Page's
    // own counts as not built, which is the case of a subclass without Q_OBJECT such as the
    // factory's placeholder. If the till cannot be had either, entry 0 is shown.
    show_page(!is_admin() && !dashboard_built && page(POS_INDEX) ? POS_INDEX : 0);

    // A cashier kept waiting by another workstation's write is told so, instead of a frozen screen.
    database::set_wait_notifier([this](bool waiting) {
        // Widgets may only be touched from their own thread, so a wait that happens on another
        // thread, such as the copy's, is not shown.
        if (QThread::currentThread() == thread())
            show_waiting(waiting);
    });
    // The local copy runs once the window is up, off the interface thread.
    QTimer::singleShot(0, this, &PharmacieApp::start_local_copy);

    // Created after the top bar because it is handed m_status, and after the first page has been
    // shown.
    m_jobs = new BackgroundJobs(m_db, *m_settings, m_user, m_status, this);
    m_jobs->start();
}

// Uses m_jobs unchecked, and the constructor sets it last, so a page may emit settings_changed
// only once the window is constructed.
void PharmacieApp::reload_auto_sync()
{
    m_jobs->reload_auto_sync();
}

// The notifier captures this window, so it is removed before anything else goes away. The copy is
// then stopped while m_db and the status label still exist, since stop_local_copy uses the label.
PharmacieApp::~PharmacieApp()
{
    database::set_wait_notifier({});
    stop_local_copy();
}

// Swaps the notice in and out of the shared status label. If something else wrote to the label
// during the wait, the text no longer matches and the end of the wait leaves the newer message in
// place.
void PharmacieApp::show_waiting(bool waiting)
{
    const QString text = _("En attente d'un autre poste…");
    if (waiting) {
        // A second call with true must not save the notice itself as the earlier text, or the end
        // of the wait would restore the notice and it would never leave.
        if (m_status->text() != text)
            m_status_before_wait = m_status->text();
        m_status->setText(text);
    } else if (m_status->text() == text) {
        m_status->setText(m_status_before_wait);
    }
    // The interface thread is the one waiting: paint now, the event loop cannot.
    m_status->repaint();
}

// Runs at most one job at a time: m_copy_job is non-null from here until stop_local_copy. The
// signals are connected before the thread starts so that a copy that ends very quickly is still
// heard.
void PharmacieApp::start_local_copy()
{
    if (m_copy_job)
        return;
    m_copy_job = new LocalCopyJob(m_db.db_path(), this);
    connect(m_copy_job, &LocalCopyJob::copy_done, this, &PharmacieApp::local_copy_done);
    // The failure text is set before stop_local_copy, which clears the label only when it still
    // shows the progress text, so the failure stays readable.
    connect(m_copy_job, &LocalCopyJob::copy_failed, this, [this](const QString& message) {
        // A failed local copy never blocks the work; it is said in the top bar.
        m_status->setText(_("⚠ Copie locale impossible"));
        m_status->setToolTip(message);
        stop_local_copy();
        emit local_copy_finished(-1);
    });
    // stop_local_copy compares the label with this same literal; the two have to change together,
    // or the progress text stays after the copy ends.
    m_status->setText(_("💾 Copie locale de la base…"));
    m_copy_job->start(QThread::LowPriority);
}

// Shared end of the job, called on success, on failure, on close and from the destructor. A
// repeated call does nothing: after a logout, closeEvent has already reset the pointer when the
// destructor comes here.
void PharmacieApp::stop_local_copy()
{
    if (!m_copy_job)
        return;
    // Blocks the interface thread until the copy thread has ended; a running QThread must not be
    // deleted.
    m_copy_job->stop();
    delete m_copy_job;
    m_copy_job = nullptr;
    if (m_status->text() == _("💾 Copie locale de la base…"))
        m_status->clear();
}

// Ends the job first, then reports. Only a rejected copy leaves a message; for the other statuses
// the progress text is just cleared. The result must not live inside the job, which is deleted on
// the first line; a call queued from the copy's thread carries its own copy.
void PharmacieApp::local_copy_done(const backup::CopyResult& result)
{
    stop_local_copy();
    using Status = backup::CopyResult::Status;
    if (result.status == Status::Rejected) {
        const QString details = QStringLiteral("Copie locale écartée (vérification échouée) : ") + result.path +
                                QStringLiteral(" — ") + result.check_errors.join(QStringLiteral(" ; "));
        qWarning().noquote() << details;
        // Two cases: the live database itself is damaged, which is logged, shown in red and, for
        // an administrator, put in a message box; or only the copy failed its check, which stays
        // in the status label with the details as tooltip.
        if (result.source_damaged) {
            qCritical().noquote() << "the live database fails its check:" << m_db.db_path();
            try {
                m_db.log(m_user.value(QStringLiteral("id")), QStringLiteral("BASE_ENDOMMAGEE"),
                         QStringLiteral("La base de données échoue à la vérification d'intégrité ; ") + details);
            } catch (const AppError&) {
                // The journal lives in the damaged file: the message below still goes out.
            }
            m_status->setText(_("⚠ Base de données endommagée — prévenez l'administrateur"));
            // The colour is appended because, for the same property, the later declaration wins
            // over the one set in build_top_bar. Nothing in this class sets it back, so later
            // messages in this label are red too.
            m_status->setStyleSheet(m_status->styleSheet() + QStringLiteral(" color: %1;").arg(col("danger")));
            if (is_admin())
                prompter::critical(this, _("Base de données endommagée"),
                                   _("La vérification de la base de données a trouvé des pages endommagées. Les "
                                     "copies locales correctes sont conservées dans le dossier des sauvegardes "
                                     "(la copie endommagée est à l'écart dans « quarantine »).\n\nArrêtez la "
                                     "saisie, restaurez la dernière copie correcte ou contactez le support.") +
                                       QStringLiteral("\n\n") + result.check_errors.join(QLatin1Char('\n')));
        } else {
            m_status->setText(_("⚠ Copie locale écartée (vérification échouée)"));
            m_status->setToolTip(details);
        }
    }
    // Emitted last, when the job is gone and the label is up to date, so a listener sees
    // local_copy_job() as nullptr. Failure uses -1 in the other handler.
    emit local_copy_finished(int(result.status));
}

// Decides which sidebar entries are hidden, which pages page() agrees to build, the start page and
// who gets the damage message box.
bool PharmacieApp::is_admin() const
{
    return m_user.value(QStringLiteral("role")).toString() == config::ROLE_ADMIN;
}

void PharmacieApp::apply_style()
{
    setStyleSheet(global_stylesheet(m_settings->get_int(QStringLiteral("font_size"), config::DEFAULT_FONT_SIZE)));
}

QWidget* PharmacieApp::build_top_bar()
{
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("TopBar"));
    bar->setFixedHeight(56);
    bar->setStyleSheet(
        QStringLiteral("QFrame#TopBar { background-color: white; border-bottom: 2px solid %1; }").arg(col("primary")));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(20, 0, 20, 0);

    const QString name = m_settings->get(QStringLiteral("pharmacy_name"), config::APP_NAME);
    m_pharmacy_label = new QLabel(bar);
    m_pharmacy_label->setTextFormat(Qt::RichText);
    // The name is a setting placed in rich text, so it is escaped: "A & B" would otherwise be read
    // as markup. The three values go in through one arg call, so a "%2" typed in the name is not
    // replaced by the colour.
    m_pharmacy_label->setText(QStringLiteral("<b>%1</b> <span style=\"font-size: 11px; color: %2;\">v%3</span>")
                                  .arg(name.toHtmlEscaped(), col("text_light"), config::APP_VERSION));
    m_pharmacy_label->setStyleSheet(
        QStringLiteral("color: %1; font-size: 18px; background: transparent; border: none;").arg(col("primary")));
    layout->addWidget(m_pharmacy_label);
    layout->addStretch(1);

    // Template for both light labels: %1 is the font size in pixels, %2 the colour.
    const QString light = QStringLiteral("font-size: %1px; color: %2; background: transparent; border: none;");
    m_status = new QLabel(bar);
    m_status->setStyleSheet(light.arg(QStringLiteral("12"), col("text_light")));
    layout->addWidget(m_status);

    m_clock = new QLabel(bar);
    m_clock->setStyleSheet(light.arg(QStringLiteral("13"), col("text_light")));
    layout->addWidget(m_clock);
    // Fills the label at once; the timer's first tick comes only a second later.
    update_clock();
    m_clock_timer = new QTimer(this);
    m_clock_timer->setInterval(1000);
    connect(m_clock_timer, &QTimer::timeout, this, &PharmacieApp::update_clock);
    m_clock_timer->start();

    m_user_label =
        new QLabel(QStringLiteral("👤 ") + m_user.value(QStringLiteral("full_name")).toString() + QStringLiteral(" (") +
                       config::role_label(m_user.value(QStringLiteral("role")).toString()) + QStringLiteral(")"),
                   bar);
    // The full name is data, so it is shown as typed and never interpreted as HTML.
    m_user_label->setTextFormat(Qt::PlainText);
    m_user_label->setStyleSheet(QStringLiteral("font-size: 13px; color: %1; margin-left: 15px; background: "
                                               "transparent; border: none;")
                                    .arg(col("text")));
    layout->addWidget(m_user_label);

    const QString button = QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                          " border-radius: 6px; padding: 6px 14px; font-size: 13px;"
                                          " font-weight: 600; margin-left: 10px; }\n"
                                          "QPushButton:hover { background-color: %2; }");
    m_help = new QPushButton(_("💬 Aide"), bar);
    m_help->setCursor(Qt::PointingHandCursor);
    m_help->setStyleSheet(button.arg(col("accent"), QStringLiteral("#1d4ed8")));
    m_help->setToolTip(_("Demander assistance technique — réponse sous 1h à 24h selon sévérité.") +
                       QLatin1Char('\n') + _("Email + WhatsApp + accès distant via RustDesk."));
    connect(m_help, &QPushButton::clicked, this, [this] { open_support(m_db, this); });
    layout->addWidget(m_help);

    m_logout = new QPushButton(_("Déconnexion"), bar);
    m_logout->setCursor(Qt::PointingHandCursor);
    m_logout->setStyleSheet(button.arg(col("danger"), QStringLiteral("#c0392b")));
    connect(m_logout, &QPushButton::clicked, this, &PharmacieApp::logout);
    layout->addWidget(m_logout);
    return bar;
}

// Creates a button for every key, also those the user may not see, so that a position in
// m_nav_buttons equals the page index. restyle_nav and show_page rely on that equality.
QWidget* PharmacieApp::build_sidebar()
{
    // The entries keep their full height; a short window scrolls the sidebar instead of squeezing them.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("Sidebar"));
    scroll->setFixedWidth(220);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea#Sidebar { background-color: %1; border: none;"
                                         " border-right: 1px solid %2; }\n"
                                         "QWidget#SidebarContent { background-color: %1; }")
                              .arg(col("sidebar_bg"), col("border")));
    auto* side = new QWidget;
    side->setObjectName(QStringLiteral("SidebarContent"));
    auto* layout = new QVBoxLayout(side);
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(2);
    const QStringList& keys = page_factory::keys();
    const bool admin = is_admin();
    for (int i = 0; i < keys.size(); ++i) {
        const QString label = _(page_factory::label(keys.at(i)));
        auto* b = new QPushButton(label, side);
        b->setObjectName(keys.at(i));
        b->setStyleSheet(nav_style(false, layoutDirection(), m_nav_padding));
        b->setCursor(Qt::PointingHandCursor);
        // The fixed vertical policy keeps each button at its size hint, the very height
        // fit_sidebar adds up.
        b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        connect(b, &QPushButton::clicked, this, [this, i] { show_page(i); });
        // For a user who is not an administrator, entry 12 is the last one shown. From 13 on the
        // button is hidden and gets no shortcut, so Alt plus its letter does nothing.
        if (i >= WORKER_ENTRIES && !admin) {
            b->hide();
        } else if (const QKeySequence seq = nav_shortcut(i); !seq.isEmpty()) {
            auto* shortcut = new QShortcut(seq, this);
            shortcut->setContext(Qt::WindowShortcut);
            connect(shortcut, &QShortcut::activated, this, [this, i] { show_page(i); });
            b->setToolTip(label + QStringLiteral("  (") +
                          i18n::isolate_ltr_runs(seq.toString(QKeySequence::NativeText)) + QLatin1Char(')'));
        }
        layout->addWidget(b);
        m_nav_buttons.append(b);
    }
    layout->addStretch(1);
    scroll->setWidget(side);
    // The viewport's height is the room the entries have. Its resize events reach fit_sidebar
    // through eventFilter.
    m_sidebar_viewport = scroll->viewport();
    m_sidebar_viewport->installEventFilter(this);
    return scroll;
}

// sizeof counts the terminating zero, hence the minus one: 18 letters accept indexes 0 to 17, and
// 18 gives an empty sequence. Index 2 reads 'V', which is 21 after 'A', so the result is Alt+V.
// The letters follow the order of page_factory's entries.
QKeySequence PharmacieApp::nav_shortcut(int index)
{
    if (index < 0 || index >= int(sizeof(NAV_LETTERS)) - 1)
        return {};
    return QKeySequence(Qt::ALT | Qt::Key(Qt::Key_A + (NAV_LETTERS[index] - 'A')));
}

// Only watches: the event still goes to the base class and on to the viewport.
bool PharmacieApp::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_sidebar_viewport && event->type() == QEvent::Resize)
        fit_sidebar();
    return QMainWindow::eventFilter(watched, event);
}

// Shrinking rounds up and growing rounds down, so the result fits unless the minimum is reached.
// With 13 entries of 50 pixels at padding 14, used is 20 + 24 + 650 = 694. In a room of 640 the
// excess is 54, and (54 + 25) / 26 = 3 lowers the padding to 11, which saves 78 pixels. Back at
// 700, used is 616 and 84 / 26 = 3 restores 14.
void PharmacieApp::fit_sidebar()
{
    // isHidden reports the entries hidden for the role even before the window is on screen, when
    // isVisible would be false for all of them.
    QList<QPushButton*> shown;
    for (auto* b : m_nav_buttons)
        if (!b->isHidden())
            shown << b;
    if (shown.isEmpty() || !m_sidebar_viewport)
        return;
    // The entries' heights as styled now; each pixel of padding counts twice per entry.
    int used = 20 + 2 * int(shown.size() - 1); // the list's margins and spacing
    for (auto* b : shown)
        used += b->sizeHint().height();
    const int room = m_sidebar_viewport->height();
    const int per_entry = 2 * int(shown.size());
    int padding = m_nav_padding;
    if (used > room)
        padding -= (used - room + per_entry - 1) / per_entry;
    else
        padding += (room - used) / per_entry;
    // Below the minimum the entries stop shrinking and the scroll area takes over; above the
    // normal padding they do not grow, and the stretch takes the spare room.
    padding = std::clamp(padding, NAV_MIN_PADDING, NAV_PADDING);
    if (padding == m_nav_padding)
        return;
    m_nav_padding = padding;
    restyle_nav();
}

void PharmacieApp::restyle_nav()
{
    for (int i = 0; i < m_nav_buttons.size(); ++i)
        m_nav_buttons.at(i)->setStyleSheet(nav_style(i == m_current_page_idx, layoutDirection(), m_nav_padding));
}

// Returns the cached page or builds, connects and stores it. A null result is not stored, so the
// builder is asked again next time. An AppError from the builder passes through to the caller,
// before anything is stored.
Page* PharmacieApp::page(int index)
{
    if (Page* p = m_pages.value(index, nullptr))
        return p;
    // Pages are built when first wanted: the window opens with the one it shows.
    const QStringList& keys = page_factory::keys();
    // The role is tested here as well as in the sidebar, because an index can come from elsewhere:
    // settings_page_requested asks for entry 17, and for a worker this returns nullptr.
    if (!m_builder || index < 0 || index >= keys.size() || (index >= WORKER_ENTRIES && !is_admin()))
        return nullptr;
    PageContext ctx{&m_db, m_settings.get(), m_user};
    if (keys.at(index) == QLatin1String("dashboard"))
        ctx.user.clear(); // the dashboard is built without a user
    Page* p = m_builder(keys.at(index), ctx, m_stack);
    if (!p)
        return nullptr;
    connect(p, &Page::load_ordonnance_requested, this, &PharmacieApp::load_ordonnance_in_pos);
    connect(p, &Page::settings_changed, this, &PharmacieApp::apply_style);
    connect(p, &Page::settings_changed, this, &PharmacieApp::reload_auto_sync);
    // If the key were missing, indexOf would give -1, which page() turns into nullptr and
    // show_page ignores.
    connect(p, &Page::settings_page_requested, this,
            [this] { show_page(int(page_factory::keys().indexOf(QStringLiteral("settings")))); });
    m_stack->addWidget(p);
    m_pages.insert(index, p);
    return p;
}

void PharmacieApp::show_page(int index)
{
    Page* p = nullptr;
    try {
        // Comes before any change of state, so on an error the index, the marked entry and the
        // visible page still agree.
        p = page(index);
    } catch (const AppError& e) {
        // A page that cannot be built now (a locked database...) leaves the current one shown.
        prompter::critical(this, _("Erreur"), e.message());
        return;
    }
    if (!p)
        return;
    // Set before restyle_nav, which reads it to choose the entry to mark.
    m_current_page_idx = index;
    restyle_nav();
    m_stack->setCurrentWidget(p);
    p->refresh();
}

// The order matters: show_page refreshes the till, and a prescription loaded before that could be
// lost in the refresh. A page that does not implement OrdonnanceReceiver is simply shown.
void PharmacieApp::load_ordonnance_in_pos(qint64 ordonnance_id)
{
    show_page(POS_INDEX);
    if (auto* receiver = dynamic_cast<OrdonnanceReceiver*>(page(POS_INDEX)))
        receiver->load_ordonnance(ordonnance_id);
}

void PharmacieApp::update_clock()
{
    m_clock->setText(QDateTime::currentDateTime().toString(QStringLiteral("📅 yyyy-MM-dd  🕐 HH:mm:ss")));
}

void PharmacieApp::logout()
{
    try {
        m_db.log(m_user.value(QStringLiteral("id")), QStringLiteral("DÉCONNEXION"),
                 QStringLiteral("Déconnexion de ") + m_user.value(QStringLiteral("username")).toString());
    } catch (const AppError&) {
        // A journal that cannot be written (database locked) must not keep the user signed in.
    }
    // Set before close(), which runs closeEvent and emits closed(): a listener can then already
    // tell a logout from a plain quit.
    m_logged_out = true;
    close();
}

void PharmacieApp::closeEvent(QCloseEvent* event)
{
    // Logout and quit stop a running copy cleanly: it leaves no partial file.
    stop_local_copy();
    event->accept();
    emit closed();
}
