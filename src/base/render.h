// Renderings of records in log lines, one helper for every "%v", "%+v" and
// "%#v" of the system, so that all log lines show records the same way:
//   V()      {a b}                     field values in braces
//   RefV()   &{a b}                    a reference to a record
//   PlusV()  {A:a B:b}                 with field names
//   SharpV() Type{A:"a", B:0}          source-like, texts quoted
// Records that carry a token add it already masked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class Record {
 public:
  explicit Record(std::string type) : type_(std::move(type)) {}

  Record& Text(std::string name, std::string value);
  Record& Num(std::string name, std::int64_t value);
  Record& Nested(std::string name, const Record& value);

  std::string V() const;
  std::string RefV() const { return "&" + V(); }
  std::string PlusV() const;
  std::string SharpV() const;

 private:
  enum class Kind { kText, kNum, kRecord };
  struct Field {
    std::string name;
    Kind kind;
    std::string plain;  // text or digits; for a nested record its V()
    std::string plus;   // nested record: its PlusV()
    std::string sharp;  // nested record: its SharpV(); text: quoted
  };
  std::string type_;
  std::vector<Field> fields_;
};

// "<nil>": the rendering of an absent value.
inline constexpr const char* kNil = "<nil>";

}  // namespace zel
