// Fixed errors of the console's questions.
//
// Each is made once, on first use, and is compared by identity:
//   if (err.Is(io::ErrNoConfirm().AsError())) ...
// ErrNoInput() carries the call stack of the place where it was first made;
// the others are output::Error records, so a command can also print them as
// its result in the current format.
#pragma once

#include "platform/io/output/errors.h"
#include "platform/util/errors/errors.h"

namespace pavlet::io {

// "no input to prompt loop": a question that needs an answer, asked where
// none can be typed.
const Error& ErrNoInput();
// "Changes aborted"
const output::Error& ErrNoConfirm();
// "Changes aborted. --json must be used with --yes to skip user prompts ..."
const output::Error& ErrNoConfirmJSON();
// "Changes aborted. --quiet must be used with --yes to skip user prompts ..."
const output::Error& ErrNoConfirmQuiet();
// "This command cannot be run in non-interactive mode as it requires a
// password."
const output::Error& ErrNoPasswordInput();

}  // namespace pavlet::io
