// Environment variables this process sets for itself alone, and the environment its children get.
// Thread contract: setForThisProcessOnly before any other thread runs (the C library's environment
// is not safe to change while another thread reads it); childEnvironment from any thread.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>

namespace vx {

// Sets `name` to `value` for this process, and keeps what it was (its value, or that it was
// unset) so that childEnvironment gives it back. The record is kept in the environment itself:
// the host program and the application library it loads each hold their own copy of this code,
// and both must see one record. Only the first change of a name is kept: that is what was there
// before this process changed anything.
void setForThisProcessOnly(const char *name, const QByteArray &value);

// This process's environment with every setForThisProcessOnly change undone, and without the
// record: what each program this process starts gets (a browser, the desktop's opener).
QProcessEnvironment childEnvironment();

} // namespace vx
