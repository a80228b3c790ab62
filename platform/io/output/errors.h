// Fixed errors of the output layer and the Error record.
//
// ErrUnsupportedFormat() and ErrEmptyTable() are made once, on first use, and
// are compared by identity (pavlet::Error::Is), never by text. Both are plain
// errors: they carry no call stack, so their verbose form is the message.
//
// output::Error is an error that can also be printed as a result: in JSON it
// is {"message": ...}, in the pretty form "✘ <message>\n". Its error text is
// Message. A record fixes its error value when it is made; AsError() returns
// that same value every time, and copies of the record share it, so a record
// made once (a function-local static) keeps its identity wherever the error
// travels. Records are immutable and safe to share between threads.
#pragma once

#include <string>

#include "platform/io/output/formatter.h"
#include "platform/io/output/json.h"
#include "platform/util/errors/errors.h"

namespace pavlet::output {

// "Unsupported Format": the record has no form in the requested format.
const pavlet::Error& ErrUnsupportedFormat();
// "Failed to render empty table": a table without rows.
const pavlet::Error& ErrEmptyTable();

class Error final : public Formatter, public JsonMarshaler {
 public:
  explicit Error(std::string message);

  // JSONFormat: MarshalJSON of {"message": Message}; PrettyFormat:
  // "✘ <Message>\n"; any other format: ErrUnsupportedFormat().
  Result<std::string> Render(Format f) const override;
  void MarshalTo(JsonWriter& w) const override;

  // The record as an error value: text Message, no call stack, and the same
  // identity on every call and for every copy of this record.
  const pavlet::Error& AsError() const { return error_; }

  const std::string Message;  // JSON key "message"

 private:
  pavlet::Error error_;
};

}  // namespace pavlet::output
