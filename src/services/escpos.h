#pragma once

#include <QByteArray>
#include <QString>

/// ESC/POS byte streams for receipts.
///
/// Text is sent in code page 850 (PC850, "Multilingual Latin I"), selected with ESC t 2 after
/// ESC @. PC850 carries every French letter in both cases (é è ê ë à â ç ô û ù î ï ÿ and É È Ê
/// À Â Ç Ô Û Î), which the upper-cased pharmacy name needs and PC437 lacks, and table 2 is
/// present on practically every ESC/POS printer (Epson and the common 58/80 mm clones), unlike
/// PC858 (table 19), which differs from it only by "€" in place of "ı".
namespace escpos {

inline constexpr char ESC = 0x1B;
inline constexpr char GS = 0x1D;
/// ESC t number of the code page the text is encoded in.
inline constexpr int CODE_PAGE_PC850 = 2;

/// ESC @ (initialise), then ESC t 2 (PC850).
QByteArray init_sequence();
/// Three line feeds.
QByteArray feed_sequence();
/// GS V 0: full cut.
QByteArray cut_sequence();

/// Encodes text in code page 850. Line feeds pass; other control characters (which could
/// smuggle printer commands in through a product name) and characters the page lacks become
/// "?", after trying a close form (Œ → OE, ’ → ', — → -, letters with other accents → the
/// base letter, € → EUR).
QByteArray encode_cp850(const QString& text);
/// The text as the printer will show it: every character encode_cp850 would replace already
/// replaced (Œ → OE, … → ..., € → EUR, unknown → ?), one character per printed column. Lay
/// receipts out from this, so a substitution never widens a line past the paper.
QString printable(const QString& text);
/// Decodes code page 850 bytes (the inverse of the table used by encode_cp850).
QString decode_cp850(const QByteArray& bytes);

/// The whole job for a receipt text: init_sequence + encoded text + feed_sequence + cut_sequence.
QByteArray receipt_job(const QString& text);

} // namespace escpos
