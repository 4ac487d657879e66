/*
 * Converts a page security policy between its text form and an ordered list of directives with
 * their source words. It also merges nonce and extra sources into one directive while stamping the
 * nonces into the page. Directive order survives a parse and write round trip, and
 * add_policy_sources only appends new directives at the end.
 */
#include "context/page_policy.hpp"

#include <algorithm>

namespace corlune::context {
namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

PagePolicy PagePolicy::parse(std::string_view text) {
  PagePolicy policy;
  std::size_t start = 0;
  // The <= bound lets the text after the last ';' run once as its own part. When no ';' remains,
  // start jumps past size(), which ends the loop, and empty text yields an empty policy.
  while (start <= text.size()) {
    std::size_t semi = text.find(';', start);
    std::string_view part = trim(text.substr(start, semi == std::string_view::npos ? text.npos : semi - start));
    start = semi == std::string_view::npos ? text.size() + 1 : semi + 1;
    if (part.empty()) continue;  // e.g. after a trailing ';'
    std::vector<std::string> words;
    std::size_t w = 0;
    while (w <= part.size()) {
      std::size_t sp = part.find(' ', w);
      std::string_view word = part.substr(w, sp == std::string_view::npos ? part.npos : sp - w);
      if (!word.empty()) words.emplace_back(word);
      w = sp == std::string_view::npos ? part.size() + 1 : sp + 1;
    }
    // words is never empty here: part is non-empty and trimmed, so its first word holds at least
    // one character.
    std::string name = std::move(words.front());
    words.erase(words.begin());
    // A later directive of the same name replaces the earlier one.
    if (auto* existing = policy.find(name)) {
      *existing = std::move(words);
    } else {
      policy.directives.emplace_back(std::move(name), std::move(words));
    }
  }
  return policy;
}

std::vector<std::string>* PagePolicy::find(std::string_view name) {
  for (auto& [n, sources] : directives) {
    if (n == name) return &sources;
  }
  return nullptr;
}

const std::vector<std::string>* PagePolicy::find(std::string_view name) const {
  return const_cast<PagePolicy*>(this)->find(name);
}

// For example, default-src ['self'] and img-src [a, b] give "default-src 'self'; img-src a b", and
// a directive with no sources is written as its name alone.
std::string PagePolicy::write() const {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

void add_policy_sources(PagePolicy& policy, std::string& page, std::string_view name,
                        std::string_view placeholder, const std::vector<std::string_view>& sources,
                        const NonceSource& nonces) {
  std::vector<std::string> nonce_sources;
  if (!placeholder.empty()) {
    std::size_t pos = 0;
    // Each occurrence gets its own nonce, and pos moves past the inserted nonce so scanning
    // resumes after it rather than inside it.
    while ((pos = page.find(placeholder, pos)) != std::string::npos) {
      std::string nonce = std::to_string(nonces());
      page.replace(pos, placeholder.size(), nonce);
      pos += nonce.size();
      nonce_sources.push_back("'nonce-" + nonce + "'");
    }
  }
  // With no placeholder found and no sources, the policy is left untouched and no empty directive
  // is created.
  if (nonce_sources.empty() && sources.empty()) return;
  auto* directive = policy.find(name);
  if (!directive) {
    policy.directives.emplace_back(std::string(name), std::vector<std::string>{});
    directive = &policy.directives.back().second;
  }
  // 'self' is added only when the directive lacks it, so repeated calls don't repeat it.
  if (std::find(directive->begin(), directive->end(), "'self'") == directive->end())
    directive->emplace_back("'self'");
  for (auto& n : nonce_sources) directive->push_back(std::move(n));
  for (auto s : sources) directive->emplace_back(s);
}

}  // namespace corlune::context
