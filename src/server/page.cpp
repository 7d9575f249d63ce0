#include "server/page.h"

#include <ostream>

namespace ls::server {

Page& Page::operator=(std::string text) {
  text_ = std::move(text);
  values_.clear();
  return *this;
}

template <class Visit>
void Page::EachTemplatePart(Visit visit) const {
  size_t begin = 0;
  for (const auto& [valueBegin, valueEnd] : values_) {
    visit(begin, valueBegin);
    begin = valueEnd;
  }
  visit(begin, text_.size());
}

bool Page::Holds(std::string_view text) const {
  bool found = false;
  EachTemplatePart([&](size_t begin, size_t end) {
    if (!found && std::string_view(text_).substr(begin, end - begin).find(text) != std::string_view::npos)
      found = true;
  });
  return found;
}

bool Page::Replace(std::string_view marker, std::string_view value) {
  if (marker.empty()) return false;
  // Where the marker stands in the template's text. Each part is searched
  // on its own, so a value (a table of megabytes) costs no search.
  std::vector<size_t> hits;
  EachTemplatePart([&](size_t begin, size_t end) {
    const std::string_view part = std::string_view(text_).substr(begin, end - begin);
    for (size_t at = part.find(marker); at != std::string_view::npos;
         at = part.find(marker, at + marker.size()))
      hits.push_back(begin + at);
  });
  if (hits.empty()) return false;

  std::string out;
  out.reserve(text_.size() - hits.size() * marker.size() + hits.size() * value.size());
  std::vector<Span> spans;
  spans.reserve(values_.size() + hits.size());
  auto old = values_.begin();
  size_t from = 0;
  // Copies text_ up to `to`, carrying the values that stand there along
  // (an empty one right at `to` too: it stood before the marker).
  const auto copyTo = [&](size_t to) {
    for (; old != values_.end() && old->first <= to; ++old) {
      const size_t at = out.size() + (old->first - from);
      spans.emplace_back(at, at + (old->second - old->first));
    }
    out.append(text_, from, to - from);
    from = to;
  };
  for (const size_t at : hits) {
    copyTo(at);
    spans.emplace_back(out.size(), out.size() + value.size());
    out.append(value);
    from = at + marker.size();
  }
  copyTo(text_.size());
  text_ = std::move(out);
  values_ = std::move(spans);
  return true;
}

bool operator==(const Page& page, std::string_view text) { return page.Text() == text; }

std::ostream& operator<<(std::ostream& out, const Page& page) { return out << page.Text(); }

}  // namespace ls::server
