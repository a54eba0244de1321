/*
 * Turns a line of blank-separated key=value words into settings of a simulated unit. ParseUnitLine
 * splits the line and hands each word to ApplyWord, which passes keys it does not handle on to
 * ApplyUpdateWord for the update service's configuration; a key that neither knows fails the line.
 * The words are applied from left to right to a copy of the unit, so a later word overrides an
 * earlier one with the same key, and a line that fails changes nothing. UnitLineHelp describes the
 * same words as text and has to be kept in step by hand.
 */
#include "sim/unit_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "net/socket.h"

namespace {

// Accepts a whole number within nMin..nMax, both included, and leaves *pnOut alone on failure.
// Base 0 lets strtol choose the base from the prefix: "0x10" is 16 and "010" is 8, while "08"
// fails because 8 is no octal digit.
bool ParseInt(const std::string& text, long nMin, long nMax, long* pnOut)
{
    if (text.empty())
        return false;
    // strtol reports an overflow through errno but never clears it, so an old error would make a
    // good number fail.
    errno = 0;
    char* pEnd = nullptr;
    long n = std::strtol(text.c_str(), &pEnd, 0);
    // *pEnd is the first character strtol did not use. Anything but the end of the text rejects
    // the word, so "12ms" fails, and so does "abc", where no digit was read.
    if (errno != 0 || *pEnd != '\0' || n < nMin || n > nMax)
        return false;
    *pnOut = n;
    return true;
}

// Gives -1 for anything that is not a hex digit; callers must test for it before they combine two
// digits into a byte.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// \r \n \t \0 \s (a blank) \\ and \xHH, so that raw answers fit in one word.
bool Unescape(const std::string& text, std::string* pOut)
{
    // Collected apart from *pOut, so that a bad escape halfway through leaves the caller's text as
    // it was.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Moves on to the character after the backslash; a backslash that ends the text escapes
        // nothing and is an error.
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        // Appended as a single char, so the zero byte becomes part of the string and does not end
        // it.
        case '0': out += '\0'; break;
        case 's': out += ' '; break;
        case '\\': out += '\\'; break;
        case 'x': {
            // Here i stands on the x and the digits are at i + 1 and i + 2. For \x4 the size is 3
            // and i is 1, so 3 >= 3 fails; for \x41 the size is 4 and the result is the letter A.
            if (i + 2 >= text.size())
                return false;
            int h = HexDigit(text[i + 1]);
            int l = HexDigit(text[i + 2]);
            if (h < 0 || l < 0)
                return false;
            out += static_cast<char>(h * 16 + l);
            // Skips both digits; the loop's own ++i then moves past the second one.
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    *pOut = out;
    return true;
}

// Reads six pairs of hex digits with '-' or ':' after each of the first five; the two separators
// may be mixed. Pair i starts at offset 3 * i, so the last pair is at 15 and 16.
bool ParseMac(const std::string& text, uint8_t* pMac)
{
    unsigned a[6];
    // Six pairs and five separators make 17 characters. This test also keeps every index below
    // within the text.
    if (text.size() != 17)
        return false;
    for (int i = 0; i < 6; ++i) {
        int h = HexDigit(text[static_cast<size_t>(i) * 3]);
        int l = HexDigit(text[static_cast<size_t>(i) * 3 + 1]);
        if (h < 0 || l < 0)
            return false;
        a[i] = static_cast<unsigned>(h * 16 + l);
        // The last pair has no separator after it, so a '-' stands in for one and passes the test.
        const char cSep = i < 5 ? text[static_cast<size_t>(i) * 3 + 2] : '-';
        if (cSep != '-' && cSep != ':')
            return false;
    }
    // Copied only after all six pairs have been read, so a bad address never leaves a half-changed
    // one.
    for (int i = 0; i < 6; ++i)
        pMac[i] = static_cast<uint8_t>(a[i]);
    return true;
}

// Builds a bit mask from names joined by '+': "ver+rssi" gives SIM_CMD_VER | SIM_CMD_RSSI. Naming
// a command twice does no harm, as the bits are or-ed together.
bool ParseCommands(const std::string& text, unsigned* puOut)
{
    unsigned u = 0;
    std::stringstream ss(text);
    std::string word;
    while (std::getline(ss, word, '+')) {
        if (word == "ver")
            u |= SIM_CMD_VER;
        else if (word == "dump")
            u |= SIM_CMD_DUMP;
        else if (word == "rssi")
            u |= SIM_CMD_RSSI;
        else if (word == "all")
            u |= SIM_CMD_ALL;
        else
            return false;
    }
    *puOut = u;
    // An empty value yields no word at all and leaves the mask at 0, which counts as an error.
    return u != 0;
}

// A word's value from a table of names; false when it is none of them.
template <typename T, size_t N>
bool NamedValue(const std::string& value, const std::pair<const char*, T> (&names)[N], T* pOut)
{
    // The names are compared by content and case, so "OK" does not match "ok". The table's size is
    // deduced from the array, so a new entry needs no change here.
    for (const auto& [pszName, e] : names) {
        if (value == pszName) {
            *pOut = e;
            return true;
        }
    }
    return false;
}

// The values updatefault= accepts. A fault without an entry here cannot be chosen from a line.
const std::pair<const char*, SIM_UPDATE_FAULT> UPDATE_FAULT_NAMES[] = {
    {"ok", SIM_UPDATE_OK},
    {"silent", SIM_UPDATE_SILENT},
    {"badanswer", SIM_UPDATE_BAD_ANSWER},
    {"refuseauth", SIM_UPDATE_REFUSE_AUTH},
    {"silentafterreply", SIM_UPDATE_SILENT_AFTER_REPLY},
    {"neverconnect", SIM_UPDATE_NEVER_CONNECT},
    {"stall", SIM_UPDATE_STALL},
    {"reset", SIM_UPDATE_RESET},
    {"resetatconnect", SIM_UPDATE_RESET_AT_CONNECT},
    {"emptyclosing", SIM_UPDATE_EMPTY_CLOSING},
    {"ackahead", SIM_UPDATE_ACK_AHEAD},
    {"answersfirst", SIM_UPDATE_ANSWERS_FIRST},
    {"windowshut", SIM_UPDATE_WINDOW_SHUT},
};

// The values afterclosing= accepts, looked up in the same way.
const std::pair<const char*, SIM_AFTER_CLOSING> AFTER_CLOSING_NAMES[] = {
    {"close", SIM_AFTER_CLOSE},
    {"wait", SIM_AFTER_WAIT},
    {"reset", SIM_AFTER_RESET},
    {"silent", SIM_AFTER_SILENT},
    {"trickle", SIM_AFTER_TRICKLE},
};

// The words of the update service's faults.
bool ApplyUpdateWord(const std::string& key, const std::string& value, SIM_UPDATE_CONFIG* pConfig)
{
    SIM_UPDATE_CONFIG& c = *pConfig;
    long n = 0;
    // Stores the number only when it is in range. ParseInt works on a long, so the limits passed
    // in must fit an int for the cast to keep the value.
    auto intValue = [&](int* p, long nMin, long nMax) {
        if (!ParseInt(value, nMin, nMax, &n))
            return false;
        *p = static_cast<int>(n);
        return true;
    };
    if (key == "updatefault")
        return NamedValue(value, UPDATE_FAULT_NAMES, &c.eFault);
    if (key == "afterclosing")
        return NamedValue(value, AFTER_CLOSING_NAMES, &c.eAfterClosing);
    if (key == "faultblock")
        return intValue(&c.nFaultAfterBlocks, 0, 0x7FFFFFFF);
    // Flags are read as an int limited to 0 and 1, then converted, because intValue writes through
    // an int pointer.
    if (key == "faultatclosing") {
        int b = 0;
        if (!intValue(&b, 0, 1))
            return false;
        c.bFaultAtClosing = b != 0;
        return true;
    }
    // These five keys share the unescaping, and the conditional below picks the member to fill.
    // Its last branch takes whatever the others did not name, so a key added to this test needs a
    // branch of its own or it would land in strBadAnswer.
    if (key == "ack" || key == "closing" || key == "greeting" || key == "badanswer" || key == "answer") {
        std::string text;
        if (!Unescape(value, &text))
            return false;
        (key == "ack"        ? c.strAck
         : key == "closing"  ? c.strClosing
         : key == "greeting" ? c.strGreeting
         : key == "answer"   ? c.strAnswer
                             : c.strBadAnswer) = text;
        return true;
    }
    if (key == "acksplit")
        return intValue(&c.nAckSplitMs, 0, 600000);
    // At least one piece, since an acknowledgement cannot be cut into none.
    if (key == "ackpieces")
        return intValue(&c.nAckPieces, 1, 64);
    if (key == "ackaheadextra")
        return intValue(&c.nAckAheadExtra, 0, 65536);
    if (key == "rcvbuf")
        return intValue(&c.nReceiveBufferBytes, 0, 64 * 1024 * 1024);
    if (key == "blockbyblock") {
        int b = 0;
        if (!intValue(&b, 0, 1))
            return false;
        c.bBlockByBlock = b != 0;
        return true;
    }
    // No key matched here or in ApplyWord, so the word is reported as an error.
    return false;
}

// Applies one word to the unit. False stands for a bad value as well as for an unknown key; the
// caller does not tell them apart.
bool ApplyWord(const std::string& key, const std::string& value, SIM_UNIT* pUnit)
{
    SIM_UNIT& u = *pUnit;
    long n = 0;
    // Limits the number to 0..255 before the cast, so 256 is refused and does not wrap to 0.
    auto byteValue = [&](uint8_t* p) {
        if (!ParseInt(value, 0, 255, &n))
            return false;
        *p = static_cast<uint8_t>(n);
        return true;
    };
    auto intValue = [&](int* p, long nMin, long nMax) {
        if (!ParseInt(value, nMin, nMax, &n))
            return false;
        *p = static_cast<int>(n);
        return true;
    };
    // The parsed address is thrown away: the conversion only proves that the text is a usable
    // address, and the unit keeps the text itself.
    if (key == "addr") {
        sockaddr_in a{};
        if (!MakeSockAddr(value.c_str(), 0, &a))
            return false;
        u.strAddr = value;
        return true;
    }
    // Exactly one character, taken as it stands: escapes are not decoded here, and a blank cannot
    // be given because blanks separate the words.
    if (key == "type" || key == "marker") {
        if (value.size() != 1)
            return false;
        (key == "type" ? u.chType : u.chMarker) = value[0];
        return true;
    }
    if (key == "ver")
        return byteValue(&u.byVersion);
    if (key == "textver")
        return byteValue(&u.byTextVersion);
    if (key == "model")
        return byteValue(&u.byModel);
    if (key == "mode")
        return byteValue(&u.byMode);
    if (key == "pw")
        return byteValue(&u.byPassword);
    if (key == "mac")
        return ParseMac(value, u.abMac);
    if (key == "discovery") {
        if (value == "ok")
            u.eDiscoveryFault = SIM_DISCOVERY_OK;
        else if (value == "silent")
            u.eDiscoveryFault = SIM_DISCOVERY_SILENT;
        else if (value == "short")
            u.eDiscoveryFault = SIM_DISCOVERY_SHORT;
        else if (value == "long")
            u.eDiscoveryFault = SIM_DISCOVERY_LONG;
        else
            return false;
        return true;
    }
    if (key == "delay")
        return intValue(&u.nReplyDelayMs, 0, 600000);
    if (key == "repeat")
        return intValue(&u.nRepeatMs, 0, 600000);
    // For this key and the next three, the lower limit of -1 lets a line go back to the number
    // taken from the discovery fields.
    if (key == "sketch")
        return intValue(&u.nSketchVersion, -1, 0x7FFFFFFF);
    if (key == "text")
        return intValue(&u.nTextVersion, -1, 0x7FFFFFFF);
    if (key == "dumpmodel")
        return intValue(&u.nDumpModel, -1, 0x7FFFFFFF);
    if (key == "dumpid")
        return intValue(&u.nDumpId, -1, 0x7FFFFFFF);
    if (key == "rssi")
        return intValue(&u.nRssi, -1000, 1000);
    if (key == "command") {
        if (value == "ok")
            u.eCommandFault = SIM_COMMAND_OK;
        else if (value == "refuse")
            u.eCommandFault = SIM_COMMAND_REFUSE;
        else if (value == "silent")
            u.eCommandFault = SIM_COMMAND_SILENT;
        else if (value == "close")
            u.eCommandFault = SIM_COMMAND_CLOSE_EARLY;
        else
            return false;
        return true;
    }
    // Up to 1048576 bytes.
    if (key == "closeafter")
        return intValue(&u.nCloseAfterBytes, 0, 1 << 20);
    if (key == "bytedelay")
        return intValue(&u.nByteDelayMs, 0, 60000);
    if (key == "lfonly") {
        int b = 0;
        if (!intValue(&b, 0, 1))
            return false;
        u.bLfOnly = b != 0;
        return true;
    }
    // Replaces the whole mask: after faultcmds=ver the faults no longer touch dump and rssi.
    if (key == "faultcmds")
        return ParseCommands(value, &u.uFaultCommands);
    if (key == "dump") {
        if (value == "ok")
            u.eDumpFault = SIM_DUMP_OK;
        else if (value == "nomodel")
            u.eDumpFault = SIM_DUMP_NO_MODEL;
        else if (value == "oversize")
            u.eDumpFault = SIM_DUMP_OVERSIZE;
        else
            return false;
        return true;
    }
    // An empty value is accepted: "rawver=" sets the optional to an empty text, which differs from
    // leaving it unset. No word unsets it again.
    if (key == "rawreply" || key == "rawver" || key == "rawdump" || key == "rawrssi") {
        std::string raw;
        if (!Unescape(value, &raw))
            return false;
        if (key == "rawreply")
            u.rawReply = raw;
        else if (key == "rawver")
            u.rawVer = raw;
        else if (key == "rawdump")
            u.rawDump = raw;
        else
            u.rawRssi = raw;
        return true;
    }
    if (key == "update") {
        int b = 0;
        if (!intValue(&b, 0, 1))
            return false;
        u.bUpdateService = b != 0;
        return true;
    }
    if (key == "auth") {
        if (value == "none")
            u.update.eAuth = SIM_AUTH_NONE;
        else if (value == "md5")
            u.update.eAuth = SIM_AUTH_MD5;
        else if (value == "sha256")
            u.update.eAuth = SIM_AUTH_SHA256;
        else
            return false;
        return true;
    }
    // Taken literally, without escapes, so a backslash stays a backslash. Since words end at
    // blanks, the password cannot contain one.
    if (key == "authpass") {
        u.update.strPassword = value;
        return true;
    }
    if (key == "verafter")
        return intValue(&u.nVersionAfterUpdate, -1, 0x7FFFFFFF);
    // -1 is let through for a unit that never returns; the longest pause is one hour.
    if (key == "restart")
        return intValue(&u.nRestartMs, -1, 3600000);
    if (key == "updatedelay")
        return intValue(&u.update.nSlowMs, 0, 600000);
    // Keys handled above never get this far, so a key added to both functions would take effect
    // only here in ApplyWord.
    return ApplyUpdateWord(key, value, &u.update);
}

} // namespace

// Fields that no word names keep the values *pUnit came with, so the caller sets the defaults
// beforehand. *pstrError is written only on failure and names the first word that was refused.
bool ParseUnitLine(const std::string& line, SIM_UNIT* pUnit, std::string* pstrError)
{
    SIM_UNIT unit = *pUnit;
    std::stringstream ss(line);
    std::string word;
    // Extraction skips any run of white space, so an empty or blank line has no words and succeeds
    // without a change.
    while (ss >> word) {
        // Split at the first '=', so the value may contain more of them: "authpass=a=b" gives the
        // value "a=b". A word without '=' or with nothing before it is refused.
        const size_t nEq = word.find('=');
        if (nEq == std::string::npos || nEq == 0) {
            *pstrError = "not a key=value word: " + word;
            return false;
        }
        const std::string key = word.substr(0, nEq);
        if (!ApplyWord(key, word.substr(nEq + 1), &unit)) {
            *pstrError = "bad value or unknown key: " + word;
            return false;
        }
    }
    *pUnit = unit;
    return true;
}

// Returns one string literal, which stays valid for the whole run and must not be freed. A key,
// value name or default changed in the parsing functions has to be changed in this text too.
const char* UnitLineHelp()
{
    return "A unit is one line of key=value words separated by blanks (unknown keys are errors):\n"
           "  addr=A.B.C.D        the unit's own address (127.0.0.11, 127.0.0.12, ... by default)\n"
           "  type=L|W|T|S|D|...  type letter of the discovery reply (byte 9)\n"
           "  ver=N textver=N     version bytes 4 and 5 (version times 100)\n"
           "  model=N mode=N      bytes 6 and 7 (model id; S: 0 normal, 1 update; D: switch)\n"
           "  pw=0|1              byte 10 (S: a settings password is set)\n"
           "  mac=00-11-22-33-44-55  bytes 24..29\n"
           "  marker=C            byte 8 ('_' unless testing a wrong marker)\n"
           "  discovery=ok|silent|short|long   no answer, or a 29- or 31-byte datagram\n"
           "  delay=MS            answer the discovery this late\n"
           "  repeat=MS           send that answer again every MS, without end (with rawreply=:\n"
           "                      a sender that never falls silent)\n"
           "  sketch=N text=N     numbers of the VER answer (default: the version bytes)\n"
           "  dumpmodel=N dumpid=N  MODEL and ID of the DUMP answer (default: model, mode)\n"
           "  rssi=N              dBm of the RSSI answer (default -61)\n"
           "  command=ok|refuse|silent|close   command port faults; close sends closeafter=N bytes\n"
           "  bytedelay=MS        a pause before each byte of an answer\n"
           "  lfonly=0|1          LF-only line ends\n"
           "  faultcmds=ver+dump+rssi   the commands the faults above apply to (default all)\n"
           "  dump=ok|nomodel|oversize  a dump without MODEL, or over 4096 bytes without END\n"
           "  rawreply= rawver= rawdump= rawrssi=   raw bytes instead of the built answer\n"
           "                      (escapes: \\r \\n \\t \\0 \\s for a blank, \\\\, \\xHH)\n"
           "  update=0|1          run the update service (default 1)\n"
           "  auth=none|md5|sha256 authpass=TEXT   the update service's challenge and password\n"
           "                      (put authpass= in a --file to keep it out of the process list)\n"
           "  verafter=N          the version reported after an image was received\n"
           "  restart=MS          after an image, no discovery answer for MS (-1: never again)\n"
           "  updatedelay=MS      every answer of the update service (datagram, acknowledgement,\n"
           "                      closing answer) leaves this late, like a unit that writes its flash\n"
           "  updatefault=ok|silent|badanswer|refuseauth|silentafterreply|neverconnect|stall|reset|\n"
           "              resetatconnect|emptyclosing|ackahead|answersfirst|windowshut\n"
           "                      the update service misbehaves: never answers the invitation; answers it\n"
           "                      with badanswer=TEXT (\"ERR\"); refuses the authentication; never answers\n"
           "                      the authentication reply; never connects back; goes quiet or resets after\n"
           "                      faultblock=N blocks (faultatclosing=1: at the closing answer); resets\n"
           "                      at once; closes instead of the closing answer; sends every\n"
           "                      acknowledgement after the first block (ackaheadextra=N more bytes);\n"
           "                      sends every answer with its connection and closes unread; never reads\n"
           "                      and acknowledges on a timer (updatedelay=MS) until its window shuts\n"
           "  answer=TEXT         the answer to every invitation instead of \"OK\" or the challenge\n"
           "  ack=TEXT closing=TEXT greeting=TEXT   each acknowledgement, the closing answer, and\n"
           "                      bytes sent as soon as the unit has connected (escapes as above)\n"
           "  acksplit=MS ackpieces=N   each acknowledgement in N pieces (default 2), MS apart\n"
           "  afterclosing=close|wait|reset|silent|trickle   after the closing answer: end the\n"
           "                      connection (default), wait for the PC to close, reset it, hold it\n"
           "                      without a word, or send one byte every 100 ms\n"
           "  rcvbuf=BYTES        the receive buffer of the connection to the PC (a small window)\n"
           "  blockbyblock=0|1    read exactly one block at a time, as a unit that writes each away\n";
}
