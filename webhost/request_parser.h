// The request parser: Beast's HTTP/1.1 parser collecting the request line, the
// fields and the de-chunked body into plain strings, with the limits Beast
// does not know (field count). Used by the server and by the fuzz target.
#pragma once

#include <optional>
#include <utility>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "webhost/request.h"

namespace nb::web {

class ReqParser : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  // `body` receives the body bytes; it must outlive the parser.
  ReqParser(size_t max_fields, std::string* body) : max_fields_(max_fields), body_(body) {
    fields.reserve(16);
  }

  std::string method;
  std::string target;
  int version = 11;
  std::vector<Header> fields;
  bool too_many_fields = false;
  bool have_line = false;  // the request line has been parsed
  bool empty_line_skipped = false;  // the one empty line before it was dropped

 private:
  void on_request_impl(boost::beast::http::verb, string_view m, string_view t, int v,
                       error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
    have_line = true;
  }
  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_version;
  }
  void on_field_impl(boost::beast::http::field, string_view n, string_view v,
                     error_code& ec) override {
    if (fields.size() >= max_fields_) {
      too_many_fields = true;
      ec = boost::beast::http::error::header_limit;
      return;
    }
    fields.push_back({std::string(n.data(), n.size()), std::string(v.data(), v.size())});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view b, error_code&) override {
    body_->append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view b, error_code&) override {
    body_->append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}

  size_t max_fields_;
  std::string* body_;
};

}  // namespace nb::web
