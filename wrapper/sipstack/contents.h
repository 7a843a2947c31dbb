// Message bodies: the Mime type, the Contents base, a factory that maps MIME types to body
// classes, and the bodies the core builds or reads (plain text, generic, SDP, DTMF relay).
// The XML bodies have files of their own.
#pragma once

#include "base_exception.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace resip {

class Mime {
public:
  Mime() = default;
  Mime(std::string type, std::string subType)
      : type_(std::move(type)), subType_(std::move(subType)) {}
  // Parses "type/subtype;params" (parameters are dropped); throws ParseException.
  static Mime parse(const std::string& text);
  const std::string& type() const { return type_; }
  const std::string& subType() const { return subType_; }
  std::string toString() const { return type_ + "/" + subType_; }
  bool operator==(const Mime& other) const;
  bool operator<(const Mime& other) const;

private:
  std::string type_;
  std::string subType_;
};

class Contents {
public:
  explicit Contents(Mime type) : type_(std::move(type)) {}
  virtual ~Contents() = default;
  const Mime& getType() const { return type_; }
  virtual std::unique_ptr<Contents> clone() const = 0;
  virtual std::string getBodyData() const = 0;

private:
  Mime type_;
};

// Creates body objects from their MIME type and text; types without a registered class make
// GenericContents.
class ContentsFactory {
public:
  using Creator = std::function<std::unique_ptr<Contents>(const std::string& body)>;
  static void registerType(const Mime& type, Creator creator);
  static bool isRegistered(const Mime& type);
  // Throws ParseException when the registered class rejects the text.
  static std::unique_ptr<Contents> create(const Mime& type, const std::string& body);
};

class GenericContents final : public Contents {
public:
  GenericContents(Mime type, std::string body)
      : Contents(std::move(type)), body_(std::move(body)) {}
  std::unique_ptr<Contents> clone() const override {
    return std::make_unique<GenericContents>(*this);
  }
  std::string getBodyData() const override { return body_; }

private:
  std::string body_;
};

class PlainContents final : public Contents {
public:
  explicit PlainContents(std::string text) : Contents(getStaticType()), text_(std::move(text)) {}
  static const Mime& getStaticType();
  const std::string& text() const { return text_; }
  std::unique_ptr<Contents> clone() const override {
    return std::make_unique<PlainContents>(*this);
  }
  std::string getBodyData() const override { return text_; }

private:
  std::string text_;
};

// The SDP model (RFC 4566): session lines and media descriptions with their formats, codecs
// (from rtpmap/fmtp) and attributes in order.
class SdpContents final : public Contents {
public:
  struct Codec {
    int payloadType = -1;
    std::string name;
    int rate = 0;
    std::string parameters; // rtpmap encoding parameters (channels)
    std::string fmtp;
  };
  struct Attribute {
    std::string name;
    std::string value;
    bool hasValue = false;
  };
  struct Medium {
    std::string name; // audio, video, image
    int port = 0;
    int portCount = 1;
    std::string protocol; // RTP/AVP
    std::vector<std::string> formats;
    std::string connectionAddress; // c= of this medium, empty when none
    std::vector<Attribute> attributes;
    std::vector<Codec> codecs() const;
    bool exists(const std::string& attribute) const;
    std::string attribute(const std::string& name) const;
  };
  struct Origin {
    std::string user = "-";
    unsigned long long sessionId = 0;
    unsigned long long version = 0;
    std::string addressType = "IP4";
    std::string address = "0.0.0.0";
  };

  SdpContents() : Contents(getStaticType()) {}
  // Parses an SDP text; throws ParseException for a body that is not SDP.
  explicit SdpContents(const std::string& text);
  static const Mime& getStaticType();

  int version = 0;
  Origin origin;
  std::string sessionName = "-";
  std::string connectionAddress; // session-level c=, empty when none
  std::string timing = "0 0";
  std::vector<Attribute> attributes;
  std::vector<Medium> media;

  std::unique_ptr<Contents> clone() const override { return std::make_unique<SdpContents>(*this); }
  std::string getBodyData() const override;
};

// application/dtmf-relay: "Signal=" and "Duration=" lines. Keys 10 to 15 are written as
// "*", "#" and "A" to "D"; the symbol form writes the dashed duration line instead of the
// number. Reading never fails: an unknown signal gives kUnknownSignal, a missing one leaves
// the code 0 with hasSignal() false.
class DtmfRelayContents final : public Contents {
public:
  static constexpr int kUnknownSignal = 17;
  DtmfRelayContents(int keyCode, bool symbolForm, int duration = 250);
  explicit DtmfRelayContents(const std::string& text);
  static const Mime& getStaticType();
  int keyCode() const { return keyCode_; }
  int duration() const { return duration_; }
  bool hasSignal() const { return hasSignal_; }
  std::unique_ptr<Contents> clone() const override {
    return std::make_unique<DtmfRelayContents>(*this);
  }
  std::string getBodyData() const override;

private:
  int keyCode_ = -1;
  int duration_ = 250;
  bool symbolForm_ = false;
  bool hasSignal_ = false;
};

} // namespace resip
