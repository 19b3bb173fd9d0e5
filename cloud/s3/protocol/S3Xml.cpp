/*
 * Converts between the layer's structs and S3's XML by way of a pugixml tree. Builders fill a
 * document and serialise it through Save; readers mostly go through Load, which parses and finds
 * the root, then copy child text into the result. An absent element or attribute reads as empty
 * text or 0, so a true result does not prove that each field was there. Repeated elements are
 * appended to the result's vectors without clearing them, so callers pass a fresh result for one
 * reply's content.
 */
#include "cloud/s3/protocol/S3Xml.h"

#include <pugixml.hpp>
#include <sstream>

namespace tavo::s3 {

namespace {
constexpr const char* kNs = "http://s3.amazonaws.com/doc/2006-03-01/";

// format_raw adds no indentation or line breaks; pugixml still puts the XML declaration in front.
std::string Save(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// pugixml escapes markup on saving, so "a&b" goes in unescaped and leaves as "a&amp;b". The value
// passes as a C string and ends at its first NUL.
void Text(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(value.c_str());
}

// Finds the root element by name; moto names some "...Response" where S3
// says "...Result", so that spelling is taken too.
bool Load(const std::string& xml, pugi::xml_document* doc, const char* root, pugi::xml_node* node) {
  // Nodes are handles into doc, which is why each caller declares the document itself and keeps it
  // alive while reading.
  if (!doc->load_buffer(xml.data(), xml.size())) return false;
  *node = doc->child(root);
  std::string name = root;
  // "ListPartsResult" loses its last 6 characters and is retried as "ListPartsResponse"; a root
  // such as "Tagging" gets no second try.
  if (!*node && name.size() > 6 && name.compare(name.size() - 6, 6, "Result") == 0)
    *node = doc->child((name.substr(0, name.size() - 6) + "Response").c_str());
  return static_cast<bool>(*node);
}

// A missing or non-numeric child gives 0, which callers can't tell from a real zero.
uint64_t U64(pugi::xml_node n, const char* name) { return n.child(name).text().as_ullong(0); }
}  // namespace

std::string DeleteDocument(const DeleteObjectsRequest& r) {
  pugi::xml_document doc;
  auto del = doc.append_child("Delete");
  del.append_attribute("xmlns") = kNs;
  // In quiet mode S3 reports just the keys that failed, so the reply then has no Deleted entries
  // for ParseDeleteResult to collect.
  if (r.quiet) Text(del, "Quiet", "true");
  for (const auto& k : r.keys) Text(del.append_child("Object"), "Key", k);
  return Save(doc);
}

std::string CompleteMultipartDocument(const std::vector<CompletedPart>& parts) {
  pugi::xml_document doc;
  auto root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = kNs;
  // Parts are written in the order given; S3 requires ascending part numbers, so the caller must
  // pass them that way.
  for (const auto& p : parts) {
    auto part = root.append_child("Part");
    Text(part, "PartNumber", std::to_string(p.partNumber));
    Text(part, "ETag", p.etag);
  }
  return Save(doc);
}

std::string TaggingDocument(const TagSet& tags) {
  pugi::xml_document doc;
  auto root = doc.append_child("Tagging");
  root.append_attribute("xmlns") = kNs;
  auto set = root.append_child("TagSet");
  for (const auto& [k, v] : tags) {
    auto tag = set.append_child("Tag");
    Text(tag, "Key", k);
    // An empty tag value still produces a Value element, which S3 expects beside each Key.
    Text(tag, "Value", v);
  }
  return Save(doc);
}

std::string AccessControlDocument(const AccessControlPolicy& p) {
  pugi::xml_document doc;
  auto root = doc.append_child("AccessControlPolicy");
  root.append_attribute("xmlns") = kNs;
  // Declares the xsi prefix that each Grantee's xsi:type attribute uses; without it the document
  // is not namespace-valid.
  root.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  auto owner = root.append_child("Owner");
  Text(owner, "ID", p.ownerId);
  if (!p.ownerDisplayName.empty()) Text(owner, "DisplayName", p.ownerDisplayName);
  auto list = root.append_child("AccessControlList");
  for (const auto& g : p.grants) {
    auto grant = list.append_child("Grant");
    auto grantee = grant.append_child("Grantee");
    grantee.append_attribute("xsi:type") = g.granteeType.c_str();
    // Which identifying field applies depends on the grantee type, so empty ones are left out
    // instead of being sent as blank elements.
    if (!g.id.empty()) Text(grantee, "ID", g.id);
    if (!g.displayName.empty()) Text(grantee, "DisplayName", g.displayName);
    if (!g.uri.empty()) Text(grantee, "URI", g.uri);
    if (!g.email.empty()) Text(grantee, "EmailAddress", g.email);
    Text(grant, "Permission", g.permission);
  }
  return Save(doc);
}

bool ParseListBuckets(const std::string& xml, ListBucketsResult* out) {
  pugi::xml_document doc;
  pugi::xml_node root;
  if (!Load(xml, &doc, "ListAllMyBucketsResult", &root)) return false;
  // Without a Buckets element, child gives a null node whose range is empty: the call succeeds
  // with no buckets added.
  for (auto b : root.child("Buckets").children("Bucket"))
    out->buckets.push_back({b.child_value("Name"), b.child_value("CreationDate")});
  return true;
}

bool ParseListObjectsV2(const std::string& xml, ListObjectsV2Result* out) {
  pugi::xml_document doc;
  pugi::xml_node root;
  if (!Load(xml, &doc, "ListBucketResult", &root)) return false;
  for (auto c : root.children("Contents"))
    out->objects.push_back({c.child_value("Key"), c.child_value("LastModified"), c.child_value("ETag"),
                            U64(c, "Size"), c.child_value("StorageClass")});
  for (auto p : root.children("CommonPrefixes")) out->commonPrefixes.emplace_back(p.child_value("Prefix"));
  // Just the exact text "true" counts; a missing element means the listing is complete.
  out->isTruncated = std::string(root.child_value("IsTruncated")) == "true";
  // Empty when the reply has no token, as on the last page.
  out->nextContinuationToken = root.child_value("NextContinuationToken");
  out->keyCount = root.child("KeyCount").text().as_int(0);
  return true;
}

bool ParseListParts(const std::string& xml, ListPartsResult* out) {
  pugi::xml_document doc;
  pugi::xml_node root;
  if (!Load(xml, &doc, "ListPartsResult", &root)) return false;
  for (auto p : root.children("Part"))
    out->parts.push_back({p.child("PartNumber").text().as_int(0), p.child_value("ETag"), U64(p, "Size"),
                          p.child_value("LastModified")});
  out->isTruncated = std::string(root.child_value("IsTruncated")) == "true";
  // Goes with isTruncated: it is the part number after which the next page starts, 0 when absent.
  out->nextPartNumberMarker = root.child("NextPartNumberMarker").text().as_int(0);
  return true;
}

bool ParseDeleteResult(const std::string& xml, DeleteObjectsResult* out) {
  pugi::xml_document doc;
  pugi::xml_node root;
  if (!Load(xml, &doc, "DeleteResult", &root)) return false;
  for (auto d : root.children("Deleted")) out->deleted.emplace_back(d.child_value("Key"));
  // Deletion can fail key by key inside a successful reply, so true means the reply was read, not
  // that the keys are gone; callers must look at errors too.
  for (auto e : root.children("Error"))
    out->errors.push_back({e.child_value("Key"), e.child_value("Code"), e.child_value("Message")});
  return true;
}

bool ParseTagging(const std::string& xml, TagSet* out) {
  pugi::xml_document doc;
  pugi::xml_node root;
  if (!Load(xml, &doc, "Tagging", &root)) return false;
  for (auto t : root.child("TagSet").children("Tag")) out->emplace_back(t.child_value("Key"), t.child_value("Value"));
  return true;
}

bool ParseAccessControl(const std::string& xml, AccessControlPolicy* out) {
  pugi::xml_document doc;
  pugi::xml_node root;
  if (!Load(xml, &doc, "AccessControlPolicy", &root)) return false;
  out->ownerId = root.child("Owner").child_value("ID");
  out->ownerDisplayName = root.child("Owner").child_value("DisplayName");
  for (auto g : root.child("AccessControlList").children("Grant")) {
    Grant grant;
    auto grantee = g.child("Grantee");
    // pugixml does not resolve namespaces, so the attribute is matched by its literal name;
    // another prefix for the same namespace would read as an empty type.
    grant.granteeType = grantee.attribute("xsi:type").value();
    grant.id = grantee.child_value("ID");
    grant.displayName = grantee.child_value("DisplayName");
    grant.uri = grantee.child_value("URI");
    grant.email = grantee.child_value("EmailAddress");
    grant.permission = g.child_value("Permission");
    out->grants.push_back(std::move(grant));
  }
  return true;
}

// Doesn't use Load, since either of two roots is valid. S3 can answer a copy with status 200 and
// an Error document; that has neither root and gives false.
bool ParseCopyResult(const std::string& xml, CopyResult* out) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return false;
  pugi::xml_node root = doc.child("CopyObjectResult");
  if (!root) root = doc.child("CopyPartResult");
  if (!root) return false;
  out->etag = root.child_value("ETag");
  out->lastModified = root.child_value("LastModified");
  return true;
}

bool ParseCreateMultipart(const std::string& xml, std::string* uploadId) {
  pugi::xml_document doc;
  pugi::xml_node root;
  if (!Load(xml, &doc, "InitiateMultipartUploadResult", &root)) return false;
  *uploadId = root.child_value("UploadId");
  // Later part requests need the upload id, so a reply without one counts as a failure even though
  // its root was found.
  return !uploadId->empty();
}

bool ParseCompleteMultipart(const std::string& xml, CompleteMultipartUploadResult* out) {
  pugi::xml_document doc;
  pugi::xml_node root;
  // S3 may send status 200 before the completion fails and then put an Error document in the body;
  // the root check turns that into false.
  if (!Load(xml, &doc, "CompleteMultipartUploadResult", &root)) return false;
  out->etag = root.child_value("ETag");
  out->location = root.child_value("Location");
  return true;
}

}  // namespace tavo::s3
