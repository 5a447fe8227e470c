// Token masking for log lines: no log line may carry a token in clear.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// A fixed mask in place of every character but at most the last four:
// tokens of 8 bytes or fewer show nothing, up to 15 bytes show the last two,
// longer ones the last four. The empty token stays empty (nothing to hide).
std::string MaskToken(std::string_view token);

// text with every occurrence of token replaced by MaskToken(token), so that
// an error text or answer that quotes the token can go into a log line.
std::string MaskTokenIn(std::string text, const std::string& token);

}  // namespace zel
