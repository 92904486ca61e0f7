<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en_US">
<!-- Operator texts of block 70000 (identifiers 70000 to 70999).
     Id-based: each message id is the decimal text identifier; see docs/texts.md. -->
<context>
    <name></name>
    <message id="70000">
        <source>Text %0% is missing from the operator text library.</source>
        <extracomment>Template for a text missing from this library. %0% = the missing text identifier.</extracomment>
        <translation>Der Text %0% fehlt in der Bibliothek der Bedienertexte.</translation>
    </message>
    <message id="70001">
        <source>The registry key "%0%" cannot be opened or created.</source>
        <extracomment>Registry error: a key cannot be opened, or its last part cannot be created. %0% = the key path or its last part.</extracomment>
        <translation>Der Registrierungsschlüssel „%0%“ kann nicht geöffnet oder angelegt werden.</translation>
    </message>
    <message id="70002">
        <source>Part "%0%" of the registry key path cannot be opened or created.</source>
        <extracomment>Registry error: a part of a key path before the last cannot be opened or created. %0% = that part.</extracomment>
        <translation>Der Teil „%0%“ des Registrierungspfads kann nicht geöffnet oder angelegt werden.</translation>
    </message>
    <message id="70003">
        <source>The registry value "%0%" cannot be written.</source>
        <extracomment>Registry error: a value cannot be written. %0% = the value name.</extracomment>
        <translation>Der Registrierungswert „%0%“ kann nicht geschrieben werden.</translation>
    </message>
    <message id="70014">
        <source>The measuring machine is not ready.

Check that the emergency stop is released, the machine is switched on and the measuring volume is clear. The machine may move when you click OK.

OK: continue starting the machine.
Cancel: stop the machine agent.</source>
        <extracomment>Start-up question, machine with DCC not ready. Buttons (always English): OK goes on with the start-up, which may move the machine; Cancel stops the agent.</extracomment>
        <translation>Die Messmaschine ist nicht bereit.

Prüfen Sie, ob der Not-Halt entriegelt, die Maschine eingeschaltet und der Messbereich frei ist. Nach „OK“ kann die Maschine verfahren.

OK: Maschine weiter starten.
Cancel: Maschinenagent beenden.</translation>
    </message>
    <message id="70015">
        <source>Machine not ready</source>
        <extracomment>Title of both start-up questions (70014, 70017).</extracomment>
        <translation>Messmaschine nicht bereit</translation>
    </message>
    <message id="70016">
        <source>Machine starting - keep clear</source>
        <extracomment>Shown on the machine controller's display after OK to 70014, before the machine starts. One short line; never use the @ character.</extracomment>
        <translation>Maschine startet - Bereich frei halten</translation>
    </message>
    <message id="70017">
        <source>The measuring machine is not ready.

Switch the controller on, release the emergency stop and check that the machine is on line.

OK: check again.
Cancel: stop the machine agent.</source>
        <extracomment>Start-up question, machine without DCC not ready. Buttons (always English): OK checks the machine again; Cancel stops the agent.</extracomment>
        <translation>Die Messmaschine ist nicht bereit.

Schalten Sie die Steuerung ein, entriegeln Sie den Not-Halt und prüfen Sie, ob die Maschine online ist.

OK: erneut prüfen.
Cancel: Maschinenagent beenden.</translation>
    </message>
    <message id="70021">
        <source>Head angle does not match active tip</source>
        <extracomment>Shown on the machine controller's display when the probe head angles differ from those stored for the active tip. One short line; never use the @ character.</extracomment>
        <translation>Kopfwinkel passt nicht zu aktivem Taster</translation>
    </message>
    <message id="70022">
        <source>The probe supports analog scanning.

Scan this shape with analog scanning?

Yes: analog scanning.
No: scan with single touch points.</source>
        <extracomment>Question before a shape scan with a probe that can scan continuously. Buttons (always English): Yes scans analog, No scans with single points.</extracomment>
        <translation>Der Taster unterstützt analoges Scannen.

Diese Kontur analog scannen?

Yes: analog scannen.
No: mit Einzelpunkten scannen.</translation>
    </message>
    <message id="70023">
        <source>Shape scanning</source>
        <extracomment>Title of question 70022.</extracomment>
        <translation>Konturscannen</translation>
    </message>
    <message id="70024">
        <source>Machine agent ready</source>
        <extracomment>First of three prompt lines shown on the machine controller's display once the active tip is known. One short line; never use the @ character.</extracomment>
        <translation>Maschinenagent bereit</translation>
    </message>
    <message id="70025">
        <source>Take points with the probe</source>
        <extracomment>Second prompt line on the controller's display. One short line; never use the @ character.</extracomment>
        <translation>Punkte mit dem Taster aufnehmen</translation>
    </message>
    <message id="70026">
        <source>Points go to the PC</source>
        <extracomment>Third prompt line on the controller's display. One short line; never use the @ character.</extracomment>
        <translation>Punkte gehen an den PC</translation>
    </message>
</context>
</TS>
