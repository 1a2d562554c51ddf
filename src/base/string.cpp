// The class library: boxed values, the cell-buffer text class and its heap temporaries.
#include "base/string.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/exception.h"
#include "base/log.h"

namespace {
// Keeps text as 32-bit cells in a StringBuffer; a String owns one such buffer and a char copy of
// it that c_str makes on demand. A + on String::empty starts a heap String flagged temporary, and
// each further + in the chain appends to that same object. Assigning or constructing from the
// flagged temporary takes over its buffer and deletes it, while an unflagged String is copied and
// left alone. Counters shared by all buffers report when many exist at once.
constexpr uint32_t kValidMark = 0x5354524eu;
constexpr int kGrowth = 16;
const char *orNull(const char *text) {
    return text ? text : "<null>";
}

// Guard the c_str caches: several threads may ask one String for its text.
// A few locks shared by address keep a String as small as it was.
std::mutex cacheLocks[16];
// The division drops the address bits that alignment leaves equal: with an alignment of 16, 0x1000
// gets lock 0 and 0x1010 lock 1. Unrelated Strings can share a lock, so code holding one must not
// call c_str on another String.
std::mutex &cacheLock(const void *s) {
    return cacheLocks[(reinterpret_cast<uintptr_t>(s) / alignof(std::max_align_t)) % 16];
}
}  // namespace

// String::empty must exist before any other static object of the server;
// the priority puts it ahead of everything constructed in other units.
String String::empty __attribute__((init_priority(101)));

std::atomic<int> StringBuffer::created{0};
std::atomic<int> StringBuffer::alive{0};
std::atomic<int> StringBuffer::threshold{100};

// Knows the object's own class name and "Object" only; a class in between is not recognised here.
bool Object::isInstanceOf(const char *name) const {
    return strcmp(name, className()) == 0 || strcmp(name, "Object") == 0;
}

String *Integer::toString() const {
    return String::valueOf(value);
}

String *Boolean::toString() const {
    return new String(value ? "true" : "false");
}

// ---------------------------------------------------------------- StringBuffer

void StringBuffer::counted() {
    created.fetch_add(1, std::memory_order_relaxed);
    int now = alive.fetch_add(1, std::memory_order_relaxed) + 1;
    int limit = threshold.load(std::memory_order_relaxed);
    // Of several threads passing the same limit only one raises it and logs. Raising comes before
    // logging because the message builds StringBuffers itself and so comes back here: at 101 the
    // limit is 110 already, and the nested calls stay quiet.
    if (now > limit && threshold.compare_exchange_strong(limit, limit + 10)) {
        logger().log(1,
                     String::empty + "StringBuffer: no = " + createdCount() + " existing = " + now);
    }
}

// A capacity of 0 or less allocates nothing; the first insert then grows the buffer.
StringBuffer::StringBuffer(int capacity)
    : cells(capacity > 0 ? new int32_t[capacity] : nullptr),
      len(0),
      cap(capacity > 0 ? capacity : 0) {
    counted();
}

// text must not be null; the String constructor replaces null before it calls this.
StringBuffer::StringBuffer(const char *text) : cells(nullptr), len(0), cap(0) {
    int n = (int)strlen(text);
    if (n > 0) cells = new int32_t[n];
    // A cell holds a char's value as a signed char has it (negative above
    // 127), here and in setCharAt and insert.
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): the cells' own form
    for (int i = 0; i < n; i++) cells[i] = (signed char)text[i];
    len = cap = n;
    counted();
}

// Takes over the capacity as well as the text, so the copy has the same room to grow.
StringBuffer::StringBuffer(const StringBuffer &other)
    : cells(other.cap > 0 ? new int32_t[other.cap] : nullptr), len(other.len), cap(other.cap) {
    if (len > 0) memcpy(cells, other.cells, sizeof(int32_t) * len);
    counted();
}

StringBuffer::~StringBuffer() {
    delete[] cells;
    alive.fetch_sub(1, std::memory_order_relaxed);
}

// Bytes above 127 come back negative, 0xE4 as -28, so cast to unsigned char before comparing with
// a byte value.
int StringBuffer::charAt(int i) const {
    if (i < 0 || i >= len) {
        throw new Exception("StringBuffer::charAt: index = %d, len = %d", i, len);
    }
    return cells[i];
}

void StringBuffer::setCharAt(int i, char c) {
    if (i < 0 || i >= len) {
        throw new Exception("StringBuffer::setCharAt: index = %d, len = %d", i, len);
    }
    cells[i] = (signed char)c;  // NOLINT(bugprone-signed-char-misuse): the cells' own form
}

// end is exclusive: 1 and 3 on "abcd" give "bc", and equal indexes give an empty buffer. The
// caller owns the result.
StringBuffer *StringBuffer::substring(int begin, int end) const {
    if (begin < 0 || end < begin || end > len) {
        throw new Exception("StringBuffer::substring: beginIndex = %d, endIndex = %d, len = %d",
                            begin, end, len);
    }
    auto *b = new StringBuffer(end - begin);
    if (end > begin) memcpy(b->cells, cells + begin, sizeof(int32_t) * (end - begin));
    b->len = end - begin;
    return b;
}

void StringBuffer::grow() {
    // Allocated before the old cells are released, so a failed allocation leaves the text as it
    // was.
    auto *bigger = new int32_t[cap + kGrowth];
    if (len > 0) memcpy(bigger, cells, sizeof(int32_t) * len);
    delete[] cells;
    cells = bigger;
    cap += kGrowth;
}

void StringBuffer::insert(int pos, char c) {
    // A position outside the text means append, in every insert.
    if (pos < 0 || pos > len) pos = len;
    // Must come before the shift, which writes to cells[len].
    if (len == cap) grow();
    memmove(cells + pos + 1, cells + pos, sizeof(int32_t) * (len - pos));
    cells[pos] = (signed char)c;  // NOLINT(bugprone-signed-char-misuse): the cells' own form
    len++;
}

void StringBuffer::insert(int pos, const char *text) {
    if (pos < 0 || pos > len) pos = len;
    // pos moves along with each character, else the text would come out reversed.
    for (const char *t = orNull(text); *t; t++) insert(pos++, *t);
}

void StringBuffer::insert(int pos, int value) {
    insert(pos, (long long)value);
}

void StringBuffer::insert(int pos, long long value) {
    if (pos < 0 || pos > len) pos = len;
    if (value == 0) {
        // The digit loop below ends at 0 and would write nothing for it.
        insert(pos, '0');
        return;
    }
    // Work on the negated magnitude so that the most negative value works.
    if (value < 0) {
        // pos steps past the sign so that the digits land behind it.
        insert(pos++, '-');
    } else {
        value = -value;
    }
    while (value < 0) {
        // Every digit goes in at the same place and pushes the earlier ones right: 42 is held as
        // -42, inserts '2', then '4' before it. The remainder of a negative value is negative or
        // 0, hence the subtraction.
        insert(pos, (char)('0' - value % 10));
        value /= 10;
    }
}

void StringBuffer::insert(int pos, const StringBuffer &other, int from, int count) {
    if (pos < 0 || pos > len) pos = len;
    // The source cells would shift while they are being read, so inserting a buffer into itself
    // works from a copy.
    if (&other == this) {
        StringBuffer copy(other);
        insert(pos, copy, from, count);
        return;
    }
    // A count reaching past the end of other is cut short there. Cells are copied as they are,
    // without going through char.
    for (int i = 0; i < count && from + i < other.len; i++) {
        if (len == cap) grow();
        memmove(cells + pos + 1, cells + pos, sizeof(int32_t) * (len - pos));
        cells[pos++] = other.cells[from + i];
        len++;
    }
}

// Out-of-range bounds are clipped, and an empty range changes nothing. Removing 1 to 3 from "abcd"
// moves 'd' to index 1 and leaves length 2; the capacity stays.
void StringBuffer::remove(int start, int end) {
    if (start < 0) start = 0;
    if (start >= len || end <= start) return;
    if (end >= len) {
        len = start;
        return;
    }
    memmove(cells + start, cells + end, sizeof(int32_t) * (len - end));
    len -= end - start;
}

bool StringBuffer::equals(const char *text) const {
    int i = 0;
    for (; i < len; i++) {
        // The test for the terminator keeps the loop inside text, and stops a zero cell from
        // matching the end of text.
        if (text[i] == 0 || cells[i] != (signed char)text[i]) return false;
    }
    return text[i] == 0;
}

bool StringBuffer::equalsIgnoreCase(const char *text) const {
    int i = 0;
    for (; i < len; i++) {
        if (text[i] == 0) return false;
        // tolower is defined only for unsigned char values and EOF, and cells above 127 are
        // negative.
        if (tolower((unsigned char)cells[i]) != tolower((unsigned char)text[i])) return false;
    }
    return text[i] == 0;
}

bool StringBuffer::startsWith(const char *text) const {
    int n = (int)strlen(text);
    if (n > len) return false;
    for (int i = 0; i < n; i++) {
        if (cells[i] != (signed char)text[i]) return false;
    }
    return true;
}

bool StringBuffer::endsWith(const char *text) const {
    int n = (int)strlen(text);
    if (n > len) return false;
    for (int i = 0; i < n; i++) {
        if (cells[len - n + i] != (signed char)text[i]) return false;
    }
    return true;
}

// An empty text is found at from while that lies inside the buffer, so an empty buffer gives -1
// even for it.
int StringBuffer::indexOf(const char *text, int from) const {
    if (from < 0) from = 0;
    for (int start = from; start < len; start++) {
        int i = 0;
        while (text[i] && start + i < len && cells[start + i] == (signed char)text[i]) i++;
        if (text[i] == 0) return start;
    }
    return -1;
}

// A text longer than the buffer makes the first start negative and gives -1; an empty text is
// found at len, unlike in indexOf.
int StringBuffer::lastIndexOf(const char *text) const {
    int n = (int)strlen(text);
    for (int start = len - n; start >= 0; start--) {
        int i = 0;
        while (i < n && cells[start + i] == (signed char)text[i]) i++;
        if (i == n) return start;
    }
    return -1;
}

// out needs room for length() + 1 chars.
void StringBuffer::copyTo(char *out) const {
    for (int i = 0; i < len; i++) out[i] = (char)cells[i];
    out[len] = 0;
}

// Goes by length, not by a terminator, so a text with a zero char inside is compared whole. c_str
// relies on that to judge its cache.
bool StringBuffer::sameBytes(const char *text, int n) const {
    if (n != len) return false;
    for (int i = 0; i < len; i++) {
        if (text[i] != (char)cells[i]) return false;
    }
    return true;
}

// ---------------------------------------------------------------- String

String::String()
    : buffer(new StringBuffer(0)),
      chars(nullptr),
      charsLength(0),
      isTemporary(false),
      validMark(kValidMark) {}

String::String(const char *text)
    : buffer(new StringBuffer(orNull(text))),
      chars(nullptr),
      charsLength(0),
      isTemporary(false),
      validMark(kValidMark) {}

// The cache is not copied: each String frees its own chars.
String::String(const String &other)
    : Object(other),
      buffer(new StringBuffer(*other.buffer)),
      chars(nullptr),
      charsLength(0),
      isTemporary(false),
      validMark(kValidMark) {}

String::String(const StringBuffer &b)
    : buffer(new StringBuffer(b)),
      chars(nullptr),
      charsLength(0),
      isTemporary(false),
      validMark(kValidMark) {}

// Takes ownership of the buffer without copying; substring and valueOf hand over their fresh one
// this way.
String::String(StringBuffer *adopted)
    : buffer(adopted), chars(nullptr), charsLength(0), isTemporary(false), validMark(kValidMark) {}

// A flagged temporary is emptied and deleted, so the pointer is dead afterwards. An unflagged
// String is only copied and stays with its owner.
String::String(String *temporary)
    : chars(nullptr), charsLength(0), isTemporary(false), validMark(kValidMark) {
    if (temporary == nullptr) {
        buffer = new StringBuffer("<null>");
    } else if (temporary->isTemporary) {
        buffer = temporary->buffer;
        chars = temporary->chars;
        charsLength = temporary->charsLength;
        // The temporary's destructor deletes whatever buffer it holds, so it gets an empty one in
        // place of the one taken.
        temporary->buffer = new StringBuffer(0);
        temporary->chars = nullptr;
        delete temporary;
    } else {
        buffer = new StringBuffer(*temporary->buffer);
    }
}

String::~String() {
    destroy();
}

void String::destroy() {
    if (validMark != kValidMark) {
        logger().log(1, "tried to free invalid String");
        return;
    }
    delete buffer;
    buffer = nullptr;
    ::free(chars);
    chars = nullptr;
    // Clearing the mark makes a repeated destroy log and return instead of freeing twice.
    validMark = 0;
}

// Drops the own buffer before reading the other, so callers must rule out self-assignment first.
void String::copyFrom(const String &other) {
    ::free(chars);
    chars = nullptr;
    delete buffer;
    buffer = new StringBuffer(*other.buffer);
}

String &String::operator=(const String &other) {
    // The source's own c_str cache is left alone: its owner, or another thread
    // reading a shared String, may still hold the pointer it returned.
    if (logger().wantsTopic("String")) {
        // Sized from a length that cannot be negative, so that the compiler
        // (and a reader) can see the buffer always holds the terminator.
        std::vector<char> text(static_cast<size_t>(std::max(other.length(), 0)) + 1);
        other.buffer->copyTo(text.data());
        logger().trace("String", "%lx::operator=(%s)", (unsigned long)(uintptr_t)this, text.data());
    }
    if (&other != this) {
        copyFrom(other);
        logger().trace("String", "duplicated String %lx", (unsigned long)(uintptr_t)&other);
    }
    return *this;
}

String &String::operator=(String *temporary) {
    if (temporary == nullptr) return *this = "<null>";
    // Without this test a flagged String assigned to itself would be deleted below.
    if (temporary == this) return *this;
    if (!temporary->isTemporary) {
        copyFrom(*temporary);
        return *this;
    }
    // The two Strings swap contents, so deleting the temporary also frees the old text and cache
    // of this one.
    StringBuffer *b = buffer;
    char *c = chars;
    int cLength = charsLength;
    buffer = temporary->buffer;
    chars = temporary->chars;
    charsLength = temporary->charsLength;
    temporary->buffer = b;
    temporary->chars = c;
    temporary->charsLength = cLength;
    delete temporary;
    return *this;
}

String &String::operator=(const char *text) {
    // The text is copied before anything old is freed, so it may point into this String's own
    // c_str result.
    String *tmp = new String(text);
    tmp->isTemporary = true;
    return *this = tmp;
}

// Only String::empty starts a new text. On any other String, + appends in place and changes that
// String: String::empty + "a" + 1 creates a temporary "a", then turns the same object into "a1".
StringPtr String::startOrAppend() {
    if (this == &empty) {
        String *t = new String();
        t->isTemporary = true;
        return StringPtr(t);
    }
    return StringPtr(this);
}

StringPtr String::operator+(const char *text) {
    StringPtr p = startOrAppend();
    p->buffer->append(orNull(text));
    return p;
}

StringPtr String::operator+(char c) {
    StringPtr p = startOrAppend();
    p->buffer->append(c);
    return p;
}

StringPtr String::operator+(int value) {
    return *this + (long long)value;
}

StringPtr String::operator+(long long value) {
    StringPtr p = startOrAppend();
    p->buffer->insert(p->buffer->length(), value);
    return p;
}

StringPtr String::operator+(const String &other) {
    StringPtr p = startOrAppend();
    // other may be this very String; the insert then reads from a copy.
    p->buffer->insert(p->buffer->length(), *other.buffer, 0, other.buffer->length());
    return p;
}

StringPtr String::operator+(const String *other) {
    if (other == nullptr) return *this + "<null>";
    return *this + *other;
}

// These forward to the String behind the pointer, which is what keeps a chain of + on one object.
StringPtr StringPtr::operator+(const char *text) const {
    return *p + text;
}
StringPtr StringPtr::operator+(char c) const {
    return *p + c;
}
StringPtr StringPtr::operator+(int value) const {
    return *p + value;
}
StringPtr StringPtr::operator+(long long value) const {
    return *p + value;
}
StringPtr StringPtr::operator+(const String &other) const {
    return *p + other;
}
StringPtr StringPtr::operator+(const String *other) const {
    return *p + other;
}

bool String::isInstanceOf(const char *name) const {
    return Object::isInstanceOf(name);
}

// The copy is not flagged temporary: assigning it to a String copies the text again and does not
// delete it.
String *String::toString() const {
    return new String(*this);
}

// The pointer holds until this String is assigned to or destroyed, or until c_str is called again
// after the text has changed.
const char *String::c_str() const {
    // The cache is replaced only when the text has changed since it was
    // made: a pointer another thread holds to an unchanged text stays good.
    std::lock_guard<std::mutex> hold(cacheLock(this));
    if (chars != nullptr && buffer->sameBytes(chars, charsLength)) return chars;
    char *fresh = (char *)malloc(buffer->length() + 1);
    buffer->copyTo(fresh);
    ::free(chars);
    chars = fresh;
    charsLength = buffer->length();
    return chars;
}

bool String::equals(const String &other) const {
    int n = other.length();
    if (n != length()) return false;
    for (int i = 0; i < n; i++) {
        // Compared as chars, so only the low byte of each cell counts. The equal lengths checked
        // above keep charAt from throwing.
        if ((char)other.buffer->charAt(i) != (char)buffer->charAt(i)) return false;
    }
    return true;
}

// Works on the C text, so a zero char inside ends the comparison there.
int String::compareToIgnoreCase(const char *text) {
    return strcasecmp(c_str(), text);
}

String *String::substring(int begin, int end) const {
    return new String(buffer->substring(begin, end));
}

String *String::valueOf(int value) {
    // The longest int, -2147483648, takes 11 cells, so the buffer never has to grow here.
    auto *b = new StringBuffer(16);
    b->insert(0, value);
    return new String(b);
}

// Deletes flagged temporaries only; any other String is reported and left to its owner.
void String::free(String *s) {
    if (s == nullptr) return;
    if (s->isTemporary) {
        delete s;
        return;
    }
    // Starting from String::empty with *s on the right of + means s is only read and not appended
    // to.
    logger().log(1, String::empty + "String::free: non-tmp string:" + " <" + *s + ">");
}
