/*
 * Defines the output layer's fixed errors and how an Error record renders. Each fixed error is
 * built once in a function-local static, so every call returns the same object for identity
 * comparison.
 */
#include "platform/io/output/errors.h"

#include <fmt/format.h>

namespace pavlet::output {

const pavlet::Error& ErrUnsupportedFormat() {
  static const pavlet::Error err = pavlet::Error::Plain("Unsupported Format");
  return err;
}

const pavlet::Error& ErrEmptyTable() {
  static const pavlet::Error err = pavlet::Error::Plain("Failed to render empty table");
  return err;
}

// error_ is built from Message, which is declared before it and therefore already initialized.
Error::Error(std::string message) : Message(std::move(message)), error_(pavlet::Error::Plain(Message)) {}

void Error::MarshalTo(JsonWriter& w) const {
  w.BeginObject().Key("message").String(Message).EndObject();
}

Result<std::string> Error::Render(Format f) const {
  switch (f) {
    case JSONFormat:
      return MarshalJSON(*this);
    case PrettyFormat:
      return fmt::format("✘ {}\n", Message);
    default:
      return Fail(ErrUnsupportedFormat());
  }
}

}  // namespace pavlet::output
