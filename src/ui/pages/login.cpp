/*
 * Shows a frameless sign-in window and checks the typed name and password against the database.
 * Enter in the password field and the button both lead to sign_in, which accepts the dialog only
 * once the user has been found, the login journalled and the user's data copied to m_user. A
 * failed attempt writes its reason into the label under the fields and leaves the window open. As
 * there is no title bar to drag, the two mouse handlers move the window themselves.
 */
#include "ui/pages/login.h"

#include "config.h"
#include "core/auth.h"
#include "core/i18n.h"
#include "database/database.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString col(const char* key)
{
    return config::color(QString::fromLatin1(key));
}

// A declaration is appended to style, so style must be empty or end with a semicolon. Plain text
// format shows any markup in the text literally.
QLabel* centred_label(const QString& text, const QString& style, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(style + QStringLiteral(" background: transparent;"));
    return l;
}

} // namespace

LoginWindow::LoginWindow(Database& db, QWidget* parent) : QDialog(parent), m_db(db)
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // Makes the area around the rounded card see-through; otherwise the card would sit in a
    // visible rectangle.
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(440, 520);
    setWindowTitle(config::APP_NAME + _(" — Connexion"));

    auto* outer = new QVBoxLayout(this);
    // The margin leaves room for the shadow, which would be cut off at the window's edge. It
    // reduces the card to 400 by 480.
    outer->setContentsMargins(20, 20, 20, 20);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("LoginCard"));
    // The rule is tied to the object name because QLabel is itself a QFrame: a plain QFrame
    // selector would also restyle the labels inside the card.
    card->setStyleSheet(QStringLiteral("QFrame#LoginCard { background-color: white; border-radius: 16px; }"));
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(30);
    shadow->setColor(QColor(0, 0, 0, 60));
    shadow->setOffset(0, 4);
    card->setGraphicsEffect(shadow);
    outer->addWidget(card);

    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(40, 35, 40, 35);
    layout->setSpacing(12);

    layout->addWidget(centred_label(QStringLiteral("💊"), QStringLiteral("font-size: 48px;"), card));
    layout->addWidget(centred_label(
        config::APP_NAME, QStringLiteral("color: %1; font-size: 26px; font-weight: bold;").arg(col("primary")), card));
    layout->addWidget(centred_label(_("Système de gestion de pharmacie"),
                                    QStringLiteral("color: %1; font-size: 13px;").arg(col("text_light")), card));

    // The arguments follow the marker numbers, not their place in the text: border, background,
    // focus border, then text colour, although %4 stands before %3.
    const QString field = QStringLiteral("QLineEdit { border: 2px solid %1; border-radius: 10px; padding: 12px 16px;"
                                         " font-size: 15px; background-color: %2; color: %4; }\n"
                                         "QLineEdit:focus { border: 2px solid %3; background-color: white; }")
                              .arg(col("border"), col("bg"), col("primary"), col("text"));
    m_username = new QLineEdit(card);
    m_username->setPlaceholderText(_("👤 Nom d'utilisateur"));
    m_username->setStyleSheet(field);
    layout->addWidget(m_username);

    m_password = new QLineEdit(card);
    m_password->setPlaceholderText(_("🔒 Mot de passe"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setStyleSheet(field);
    connect(m_password, &QLineEdit::returnPressed, this, &LoginWindow::sign_in);
    layout->addWidget(m_password);

    m_error = centred_label(QString(), QStringLiteral("color: %1; font-size: 13px;").arg(col("danger")), card);
    // Database messages can be longer than the card is wide, so they wrap instead of being cut.
    m_error->setWordWrap(true);
    layout->addWidget(m_error);

    m_button = new QPushButton(_("🔓  Se Connecter"), card);
    m_button->setCursor(Qt::PointingHandCursor);
    // Not a default button: Enter in the password field signs in once, through returnPressed only.
    m_button->setAutoDefault(false);
    m_button->setDefault(false);
    m_button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                           " border-radius: 10px; padding: 14px; font-size: 16px;"
                                           " font-weight: bold; }\n"
                                           "QPushButton:hover { background-color: %2; }")
                                .arg(col("primary"), col("primary_dark")));
    connect(m_button, &QPushButton::clicked, this, &LoginWindow::sign_in);
    layout->addWidget(m_button);

    layout->addStretch(1);
    layout->addWidget(centred_label(config::APP_NAME + QStringLiteral(" v") + config::APP_VERSION,
                                    QStringLiteral("color: %1; font-size: 11px;").arg(col("text_light")), card));
    m_username->setFocus();
}

void LoginWindow::sign_in()
{
    const QString username = m_username->text().trimmed();
    // Trimmed like the name, so a password of spaces alone counts as an empty field.
    const QString password = m_password->text().trimmed();
    if (username.isEmpty() || password.isEmpty()) {
        m_error->setText(_("Veuillez remplir tous les champs."));
        return;
    }
    try {
        const auto user = auth::authenticate(m_db, username, password);
        if (!user) {
            // The same message covers every refusal and does not tell which of the two entries was
            // wrong.
            m_error->setText(_("❌ Identifiant ou mot de passe incorrect."));
            return;
        }
        // Journalled before m_user is set and the dialog accepted: if this write fails, the
        // sign-in does not go through and m_user keeps its previous value.
        m_db.log(user->value(QStringLiteral("id")), QStringLiteral("LOGIN"),
                 QStringLiteral("Connexion réussie de ") + username);
        m_user = *user;
    } catch (const AppError& e) {
        // Database locked or unreadable: the dialog stays open with what was typed.
        m_error->setText(database::shown_message(e));
        return;
    }
    accept();
}

void LoginWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // Remembers where inside the window the button went down. A press at (500, 300) with the
        // window at (450, 280) gives (50, 20); dragging to (600, 400) then puts the window at
        // (550, 380).
        m_drag_offset = event->globalPosition().toPoint() - frameGeometry().topLeft();
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void LoginWindow::mouseMoveEvent(QMouseEvent* event)
{
    // Uses buttons(), the set currently held down, because button() is always NoButton in a move
    // event.
    if (event->buttons() & Qt::LeftButton) {
        move(event->globalPosition().toPoint() - m_drag_offset);
        event->accept();
        return;
    }
    QDialog::mouseMoveEvent(event);
}
