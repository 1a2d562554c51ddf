// The small class library every subsystem is written against: a root class,
// boxed values, a text class backed by a growable cell buffer, and the rule
// for assembling texts as heap temporaries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class String;
class StringBuffer;

// Root of the value classes the configuration stores. Deliberately without a
// virtual destructor: values are always deleted through their concrete type.
class Object {
  public:
    virtual bool isInstanceOf(const char *className) const;
    virtual String *toString() const = 0;

  protected:
    Object() = default;
    Object(const Object &) = default;
    Object &operator=(const Object &) = default;
    ~Object() = default;
    virtual const char *className() const = 0;
};

class Integer final : public Object {
  public:
    explicit Integer(int32_t v = 0) : value(v) {}
    String *toString() const override;
    int32_t value;

  protected:
    const char *className() const override { return "Integer"; }
};

class Boolean final : public Object {
  public:
    explicit Boolean(bool v = false) : value(v) {}
    String *toString() const override;
    bool value;

  protected:
    const char *className() const override { return "Boolean"; }
};

// Cells are 32-bit signed: a byte above 127 is stored sign-extended and
// truncated back to a byte when the text is handed to C.
class StringBuffer {
  public:
    explicit StringBuffer(int capacity = 0);
    explicit StringBuffer(const char *text);
    StringBuffer(const StringBuffer &other);
    StringBuffer &operator=(const StringBuffer &) = delete;
    ~StringBuffer();

    int length() const { return len; }
    int capacity() const { return cap; }
    int charAt(int i) const;
    void setCharAt(int i, char c);
    StringBuffer *substring(int begin, int end) const;

    void insert(int pos, char c);
    void insert(int pos, const char *text);
    void insert(int pos, int value);
    void insert(int pos, long long value);
    void insert(int pos, const StringBuffer &other, int from, int count);
    void append(char c) { insert(len, c); }
    void append(const char *text) { insert(len, text); }
    void remove(int start, int end);

    bool equals(const char *text) const;
    bool equalsIgnoreCase(const char *text) const;
    bool startsWith(const char *text) const;
    bool endsWith(const char *text) const;
    int indexOf(const char *text, int from = 0) const;
    int lastIndexOf(const char *text) const;

    // Copies the cells, each truncated to a byte, into out (length()+1 bytes).
    void copyTo(char *out) const;
    // True when text, of n bytes, is what copyTo would write before its NUL.
    bool sameBytes(const char *text, int n) const;

    // Diagnostics shown on the status page; unsynchronised in spirit, atomic
    // only so that concurrent updates are well defined.
    static int createdCount() { return created.load(std::memory_order_relaxed); }
    static int aliveCount() { return alive.load(std::memory_order_relaxed); }

  private:
    void grow();
    static void counted();

    int32_t *cells;
    int len;
    int cap;

    static std::atomic<int> created;
    static std::atomic<int> alive;
    static std::atomic<int> threshold;
};

class String;

// What a concatenation yields: a pointer to the String that was appended to,
// either the left operand itself or a fresh temporary when the chain started
// at String::empty. It exists only so that further `+` can be chained; it
// converts to the String* that a consumer takes over.
class StringPtr {
  public:
    explicit StringPtr(String *s) : p(s) {}
    operator String *() const { return p; }
    String *operator->() const { return p; }
    String &operator*() const { return *p; }
    StringPtr operator+(const char *text) const;
    StringPtr operator+(char c) const;
    StringPtr operator+(int value) const;
    StringPtr operator+(unsigned value) const { return *this + (long long)value; }
    StringPtr operator+(long value) const { return *this + (long long)value; }
    StringPtr operator+(unsigned long value) const { return *this + (long long)value; }
    StringPtr operator+(long long value) const;
    StringPtr operator+(const String &other) const;
    StringPtr operator+(const String *other) const;

  private:
    String *p;
};

class String final : public Object {
  public:
    String();
    String(const char *text);
    String(std::nullptr_t) : String(static_cast<const char *>(nullptr)) {}
    String(const String &other);
    explicit String(const StringBuffer &b);
    explicit String(StringBuffer *adopted);
    // Takes over a temporary; an ordinary String passed here is copied and
    // left to its owner.
    String(String *temporary);
    String(StringPtr temporary) : String(static_cast<String *>(temporary)) {}
    ~String();

    String &operator=(const String &other);
    String &operator=(String *temporary);
    String &operator=(StringPtr temporary) { return *this = static_cast<String *>(temporary); }
    String &operator=(const char *text);

    StringPtr operator+(const char *text);
    StringPtr operator+(char c);
    StringPtr operator+(int value);
    StringPtr operator+(unsigned value) { return *this + (long long)value; }
    StringPtr operator+(long value) { return *this + (long long)value; }
    StringPtr operator+(unsigned long value) { return *this + (long long)value; }
    StringPtr operator+(long long value);
    StringPtr operator+(const String &other);
    StringPtr operator+(const String *other);

    bool isInstanceOf(const char *className) const override;
    String *toString() const override;

    int length() const { return buffer->length(); }
    int charAt(int i) const { return buffer->charAt(i); }
    // The text as C characters. The pointer stays valid until the text
    // changes or the String goes; threads that share a String that nobody
    // changes may all call it at once.
    const char *c_str() const;
    bool equals(const char *text) const { return buffer->equals(text); }
    bool equals(const String &other) const;
    bool equalsIgnoreCase(const char *text) const { return buffer->equalsIgnoreCase(text); }
    int compareToIgnoreCase(const char *text);
    int indexOf(const char *text) const { return buffer->indexOf(text, 0); }
    int indexOf(const char *text, int from) const { return buffer->indexOf(text, from); }
    int lastIndexOf(const char *text) const { return buffer->lastIndexOf(text); }
    bool startsWith(const char *text) const { return buffer->startsWith(text); }
    bool endsWith(const char *text) const { return buffer->endsWith(text); }
    String *substring(int begin, int end) const;
    String *substring(int begin) const { return substring(begin, length()); }

    StringBuffer &getBuffer() { return *buffer; }
    const StringBuffer &getBuffer() const { return *buffer; }
    bool temporary() const { return isTemporary; }

    static String *valueOf(int value);
    // Deletes a temporary; anything else is left alone and reported.
    static void free(String *s);
    // Releases the resources once; a second call, or a call on something
    // that was never constructed, is reported and touches nothing.
    void destroy();

    static String empty;

  protected:
    const char *className() const override { return "String"; }

  private:
    StringPtr startOrAppend();
    void copyFrom(const String &other);

    StringBuffer *buffer;
    // The cache behind c_str, with its length without the NUL.
    mutable char *chars;
    mutable int charsLength;
    bool isTemporary;
    uint32_t validMark;
};
