#pragma once
// A reply body as an error text may show it. A body that is compressed (no encoding is ever asked for, so
// the bytes arrive as sent) or that is not text would only show as a run of replacement characters: it is
// described instead, by its encoding or type and its size.
#include <string>
#include <string_view>

#include "services/http/http_client.hpp"

namespace tervia::http {

// The decoded text of `body`, or, for a compressed or binary body, e.g. "[gzip 压缩的响应体，1234 字节，未显示]".
std::string displayable_body(const Response& response, const BoundedBody& body);

// The same from the parts: the Content-Type and Content-Encoding values (empty when absent).
std::string displayable_body(const BoundedBody& body, std::string_view content_type,
                             std::string_view content_encoding);

// The Content-Encoding of a reply when it is one other than identity (the bytes are then not the content
// itself); empty otherwise.
std::string foreign_content_encoding(const Response& response);

}  // namespace tervia::http
