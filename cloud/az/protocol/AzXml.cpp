#include "cloud/az/protocol/AzXml.h"

#include <ctime>
#include <pugixml.hpp>

#include "cloud/az/protocol/AzUrl.h"

namespace tavo::az {

namespace {
bool Load(const std::string& xml, pugi::xml_document* doc) {
  return !xml.empty() && doc->load_buffer(xml.data(), xml.size());
}

// A name the service sent with Encoded="true" is percent-encoded (names
// with characters that XML cannot carry).
std::string NameOf(pugi::xml_node node) {
  pugi::xml_node name = node.child("Name");
  std::string text = name.child_value();
  return name.attribute("Encoded").as_bool() ? PercentDecode(text) : text;
}

Metadata MetadataOf(pugi::xml_node node) {
  Metadata m;
  for (pugi::xml_node e : node.child("Metadata").children())
    if (e.type() == pugi::node_element) m[e.name()] = e.child_value();
  return m;
}

void ReadBlocks(pugi::xml_node list, std::vector<BlockInfo>* out) {
  for (pugi::xml_node b : list.children("Block"))
    out->push_back({b.child_value("Name"), b.child("Size").text().as_ullong()});
}
}  // namespace

int64_t HttpDateToMs(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return 0;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

bool ParseListContainers(const std::string& xml, ListContainersResult* out) {
  pugi::xml_document doc;
  if (!Load(xml, &doc)) return false;
  pugi::xml_node root = doc.child("EnumerationResults");
  if (!root) return false;
  for (pugi::xml_node c : root.child("Containers").children("Container"))
    out->containers.push_back({NameOf(c), c.child("Properties").child_value("Etag"), MetadataOf(c),
                               HttpDateToMs(c.child("Properties").child_value("Last-Modified"))});
  out->nextMarker = root.child_value("NextMarker");
  return true;
}

bool ParseListBlobs(const std::string& xml, ListBlobsResult* out) {
  pugi::xml_document doc;
  if (!Load(xml, &doc)) return false;
  pugi::xml_node root = doc.child("EnumerationResults");
  if (!root) return false;
  pugi::xml_node blobs = root.child("Blobs");
  for (pugi::xml_node n : blobs.children()) {
    if (std::string_view(n.name()) == "Blob") {
      pugi::xml_node p = n.child("Properties");
      BlobItem b;
      b.name = NameOf(n);
      b.size = p.child("Content-Length").text().as_ullong();
      b.etag = p.child_value("Etag");
      b.lastModifiedMs = HttpDateToMs(p.child_value("Last-Modified"));
      b.blobType = p.child_value("BlobType");
      b.metadata = MetadataOf(n);
      out->blobs.push_back(std::move(b));
    } else if (std::string_view(n.name()) == "BlobPrefix") {
      out->prefixes.push_back(NameOf(n));
    }
  }
  out->nextMarker = root.child_value("NextMarker");
  return true;
}

bool ParseBlockList(const std::string& xml, BlockList* out) {
  pugi::xml_document doc;
  if (!Load(xml, &doc)) return false;
  pugi::xml_node root = doc.child("BlockList");
  if (!root) return false;
  ReadBlocks(root.child("CommittedBlocks"), &out->committed);
  ReadBlocks(root.child("UncommittedBlocks"), &out->uncommitted);
  return true;
}

std::string BlockListDocument(const std::vector<BlockListEntry>& blocks) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node list = doc.append_child("BlockList");
  for (const BlockListEntry& b : blocks) {
    const char* tag = b.type == BlockListType::Committed     ? "Committed"
                      : b.type == BlockListType::Uncommitted ? "Uncommitted"
                                                             : "Latest";
    list.append_child(tag).text().set(b.blockId.c_str());
  }
  struct Writer : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
  } writer;
  doc.save(writer, "", pugi::format_raw);
  return writer.text;
}

}  // namespace tavo::az
