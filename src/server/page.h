#pragma once
// The text of a page being built: a template's text with values put in place
// of its markers. Only the template's own text is searched for markers; a
// value put in (a stored name, a typed note, a whole data table) is never
// searched again, so text in it that looks like a marker stays as it is,
// whatever is filled in later (FinishPage's "#USERNAME#" among them).
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ls::server {

class Page {
 public:
  Page() = default;
  // The whole text becomes template text (a fresh template, or a reply that
  // is no template at all).
  Page& operator=(std::string text);

  const std::string& Text() const { return text_; }
  operator const std::string&() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }

  // Whether text occurs in the template's own text (not inside a value).
  bool Holds(std::string_view text) const;
  // Replaces every occurrence of marker in the template's own text by value,
  // left to right; an occurrence must lie wholly in the template's text.
  // Returns false, the page unchanged, when there is none.
  bool Replace(std::string_view marker, std::string_view value);

 private:
  using Span = std::pair<size_t, size_t>;  // [begin, end) of text_
  // Calls visit(begin, end) for each stretch of template text, in order.
  template <class Visit>
  void EachTemplatePart(Visit visit) const;

  std::string text_;
  // Where values stand, in order; they never overlap. An empty value leaves
  // an empty span, so the template text on either side is not joined.
  std::vector<Span> values_;
};

bool operator==(const Page& page, std::string_view text);
std::ostream& operator<<(std::ostream& out, const Page& page);

}  // namespace ls::server
