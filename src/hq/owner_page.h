#pragma once

#include <string>

/// The chain owner's pages: static texts; the figures come from /owner/api/summary.
namespace hq::owner_page {

/// The sign-in page, with an error line when `error` is not empty (escaped here).
std::string login_html(const std::string& error);
/// The figures page; it loads app_js() and reads the summary API.
std::string summary_html();
std::string app_js();
std::string style_css();

} // namespace hq::owner_page
