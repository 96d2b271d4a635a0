pragma Singleton
import QtQuick

// The Desktop singleton's surface with plain, settable values.
QtObject {
    property bool startAtLogin: false
    property string startAtLoginError: ""
    property bool importing: false
    property string importMessage: ""
    property bool importFailed: false
    property var calls: []

    function record(name) { calls = calls.concat([name]) }
    function refreshStartAtLogin() { record("refreshStartAtLogin") }
    function setStartAtLogin(on) { startAtLogin = on }
    function importFromClipboard() { record("importFromClipboard") }
}
