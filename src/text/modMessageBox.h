#pragma once

#include "automation/Variant.h"

#include <QString>

namespace kestrine {
class frmMessageBox;
}

// The front end through which the agent asks the operator a question.
namespace kestrine::modMessageBox {

// Asks the operator `sText` with the options word `vOptions` (button set,
// icon and default button in the numbering of the Win32 MessageBox function,
// see MessageBoxOptions; Missing = 0, an "OK" box) and the caption `vTitle`
// (Missing = the executable's name without extension), and returns the code
// of the button the operator chose: 1 OK, 2 Cancel, 3 Abort, 4 Retry,
// 5 Ignore, 6 Yes, 7 No, or 0 for a box closed without a button.
//
// The question goes through the process's OperatorChannel: the modal message
// box on a display (the mouse pointer is the arrow meanwhile), a terminal
// prompt, answers given in advance, or, with nobody to ask, a logged
// question answered as Esc would be. In every case the call returns only
// with the answer, and the thread keeps dispatching events meanwhile (timer
// ticks and calls into the agent still run, nested inside this call).
//
// Every question is recorded in OperatorChannel::questions() and, while a
// call trace runs, as a call from the agent to the operator: member
// "ShowMessage", arguments text, options (i4) and title, result the answer
// (i4).
//
// Raises the conversion error of `vOptions` (to a 16-bit integer) or
// `vTitle` (to text); failures while building or showing the box reach the
// caller as they are.
int ShowMessage(const QString& sText, const automation::Variant& vOptions = automation::Variant::missing(),
                const automation::Variant& vTitle = automation::Variant::missing());

// The box being shown by ShowMessage right now (the innermost one, should a
// question be asked while another is up); nullptr when none is.
frmMessageBox* CurrentMessageBox();

} // namespace kestrine::modMessageBox
