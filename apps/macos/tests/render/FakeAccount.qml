pragma Singleton
import QtQuick

// The Account singleton's surface with plain, settable values.
QtObject {
    property bool isLoggedIn: false
    property bool isBusy: false
    property bool hasRecord: false
    property bool isRestoring: false
    property bool updateAvailable: false
    property string lastError: ""
    property string email: ""
    property string trafficText: "每月 50GB 流量"
    property string portsLine: "127.0.0.1 · SOCKS 1080 · HTTP 1087"
    property string updateTitle: ""
    property string updateNotes: ""
    property string copyHint: ""
    signal signedIn()
    signal authFinished(bool ok)
    signal portsSaveFinished()

    function login(e, p) {}
    function registerAccount(e, p) {}
    function clearError() { lastError = "" }
    function signOut() {}
    function retryRestore() {}
    function copySubscriptionURL() {}
    function openDownload() { return false }
    function canLogin(e, p) { return e.indexOf("@") >= 0 && p.length > 7 }
    function canRegister(e, p, c) { return canLogin(e, p) && c === p }
    function showConfirmMismatch(r, p, c) { return r && c !== "" && c !== p }
    function cleanPort(t) { return t.replace(/[^0-9]/g, "").substring(0, 5) }
    function sheetSocksText() { return "1080" }
    function sheetHttpText() { return "1087" }
    function savePorts(s, h) { portsSaveFinished() }
}
