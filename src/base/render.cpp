/*
 * Builds each field's renderings when the field is added, so V, PlusV and SharpV merely join
 * stored strings in insertion order. Adders return the record itself, which lets calls be chained.
 */
#include "base/render.h"

#include <fmt/format.h>

namespace zel {

namespace {
// Escapes only quotes, backslashes and three whitespace controls; other bytes pass through
// unchanged.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}
}  // namespace

Record& Record::Text(std::string name, std::string value) {
  // Must be made before value is moved into the field on the next line.
  std::string quoted = Quote(value);
  fields_.push_back({std::move(name), Kind::kText, std::move(value), {}, std::move(quoted)});
  return *this;
}

Record& Record::Num(std::string name, std::int64_t value) {
  std::string digits = std::to_string(value);
  fields_.push_back({std::move(name), Kind::kNum, digits, digits, digits});
  return *this;
}

Record& Record::Nested(std::string name, const Record& value) {
  // Stores text, not a reference: fields added to the nested record later do not appear here, and
  // it need not outlive this one.
  fields_.push_back({std::move(name), Kind::kRecord, value.V(), value.PlusV(), value.SharpV()});
  return *this;
}

std::string Record::V() const {
  std::string out = "{";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ' ';
    out += fields_[i].plain;
  }
  return out + "}";
}

std::string Record::PlusV() const {
  std::string out = "{";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ' ';
    const Field& f = fields_[i];
    // Only nested records fill plus with a form of their own; for text it is empty, so plain is
    // used.
    out += f.name + ":" + (f.kind == Kind::kRecord ? f.plus : f.plain);
  }
  return out + "}";
}

std::string Record::SharpV() const {
  std::string out = type_ + "{";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += fields_[i].name + ":" + fields_[i].sharp;
  }
  return out + "}";
}

}  // namespace zel
