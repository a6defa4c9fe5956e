// The window description that the Win32 window builds from (window/FormDescription.h) and the
// stored one that the Qt window loads (resources/Unit1.ui) say the same: the window's own
// properties, and every control's class, name, place, size, caption, tab order and handler.
// The .ui may say nothing the table does not.

#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QXmlStreamReader>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "window/FormDescription.h"

namespace kwelvox {
namespace {

// One XML element, its attributes, its own text and its children.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
  // A vector may hold the type still being defined since C++17, which lets the tree own its nodes
  // by value.
  std::vector<Element> children;

  // Looks at direct children only and gives the first match, or null. The pointer leads into this
  // element's own vector, so it lasts only while the element lives and its children stay
  // unchanged.
  const Element* Child(const std::string& childName) const {
    for (const Element& c : children)
      if (c.name == childName) return &c;
    return nullptr;
  }
  // Keeps document order, which the tests rely on when they compare lists position by position.
  // The pointers have the same lifetime as the one from Child().
  std::vector<const Element*> All(const std::string& childName) const {
    std::vector<const Element*> found;
    for (const Element& c : children)
      if (c.name == childName) found.push_back(&c);
    return found;
  }
  // A missing attribute reads the same as an empty one.
  std::string Attribute(const std::string& key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? std::string() : it->second;
  }
  std::string ChildText(const std::string& childName) const {
    const Element* c = Child(childName);
    return c ? c->text : std::string();
  }
};

// The reader must stand on a start tag; on return it stands on the matching end tag. Each nested
// call consumes its child's end tag, so the first end tag this loop sees is its own.
Element ReadElement(QXmlStreamReader& xml) {
  Element e;
  e.name = xml.name().toString().toStdString();
  for (const QXmlStreamAttribute& a : xml.attributes())
    e.attributes[a.name().toString().toStdString()] = a.value().toString().toStdString();
  // Malformed or cut-off input never delivers the end tag; atEnd() turns true on an error too and
  // ends the loop, with the element only partly filled.
  while (xml.readNext() != QXmlStreamReader::EndElement && !xml.atEnd()) {
    if (xml.isStartElement())
      e.children.push_back(ReadElement(xml));
    else if (xml.isCharacters() && !xml.isWhitespace())
      e.text += xml.text().toString().toStdString();
  }
  return e;
}

std::optional<Element> ReadUi(const char* path) {
  QFile file(QString::fromUtf8(path));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QXmlStreamReader xml(&file);
  while (!xml.atEnd()) {
    if (xml.readNext() == QXmlStreamReader::StartElement) {
      Element root = ReadElement(xml);
      // ReadElement() returns a partial tree on bad XML, so the error has to be checked before the
      // tree is used.
      if (xml.hasError()) return std::nullopt;
      return root;
    }
  }
  return std::nullopt;
}

struct Geometry {
  int x, y, width, height;
  bool operator==(const Geometry&) const = default;
  // Lets GoogleTest print a mismatch readably: x 24, y 88, width 90, height 17 comes out as
  // 90x17+24+88.
  friend std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << 'x' << g.height << '+' << g.x << '+' << g.y;
  }
};

const Element* Property(const Element& widget, const std::string& name) {
  for (const Element* p : widget.All("property"))
    if (p->Attribute("name") == name) return p;
  return nullptr;
}

// Gives nullopt when there is no geometry property or it has no rect. A rect lacking one of its
// four numbers makes std::stoi throw instead.
std::optional<Geometry> GeometryOf(const Element& widget) {
  const Element* p = Property(widget, "geometry");
  const Element* rect = p ? p->Child("rect") : nullptr;
  if (!rect) return std::nullopt;
  return Geometry{std::stoi(rect->ChildText("x")), std::stoi(rect->ChildText("y")), std::stoi(rect->ChildText("width")),
                  std::stoi(rect->ChildText("height"))};
}

// Nullopt means the property or its string is absent; a present but empty string gives "". An
// empty caption in the table therefore matches only a caption that is really stored.
std::optional<std::string> StringProperty(const Element& widget, const std::string& name) {
  const Element* p = Property(widget, name);
  const Element* s = p ? p->Child("string") : nullptr;
  if (!s) return std::nullopt;
  return s->text;
}

std::string UiClass(form::ControlClass c) { return c == form::ControlClass::Label ? "QLabel" : "QCheckBox"; }

// What a control's change handler hangs on in Qt.
std::string ChangeSignal(form::ControlClass c) { return c == form::ControlClass::CheckBox ? "toggled(bool)" : ""; }

class FormDescription : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ui = ReadUi(KWELVOX_FORM_UI);
    ASSERT_TRUE(ui) << "cannot read " << KWELVOX_FORM_UI;
    // Must come before form_ is set: form_ points into ui_'s children, so ui_ may not be changed
    // afterwards.
    ui_ = std::move(*ui);
    form_ = ui_.Child("widget");
    ASSERT_NE(form_, nullptr);
  }
  Element ui_;
  const Element* form_ = nullptr;
};

TEST_F(FormDescription, WindowMatchesTheStoredOne) {
  const form::FormDescription& d = form::kForm1;
  EXPECT_EQ(ui_.ChildText("class"), d.className);
  EXPECT_EQ(form_->Attribute("class"), "QWidget");
  EXPECT_EQ(form_->Attribute("name"), d.name);
  EXPECT_EQ(StringProperty(*form_, "windowTitle"), std::string(d.caption));
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(GeometryOf(*form_), (Geometry{d.left, d.top, d.clientWidth, d.clientHeight}));
  // The two are windowTitle and geometry, both compared above, so a third one would be something
  // unchecked.
  EXPECT_EQ(form_->All("property").size(), 2u) << "the window has properties the table does not have";
}

TEST_F(FormDescription, ControlsMatchTheStoredOnesInCreationOrder) {
  const auto widgets = form_->All("widget");
  // Fatal on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(widgets.size(), form::kForm1.controls.size());
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    const form::ControlDescription& c = form::kForm1.controls[i];
    const Element& w = *widgets[i];
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(w.Attribute("name"), c.name);
    EXPECT_EQ(w.Attribute("class"), UiClass(c.controlClass));
    EXPECT_EQ(GeometryOf(w), (Geometry{c.left, c.top, c.width, c.height}));
    EXPECT_EQ(StringProperty(w, "text"), std::string(c.caption));
    EXPECT_EQ(w.All("property").size(), 2u) << "a property the table does not have";
    // With two properties already counted, two children in all leaves no room for a nested widget,
    // layout or attribute.
    EXPECT_TRUE(w.children.size() == 2u) << "something inside the control that the table does not have";
  }
}

TEST_F(FormDescription, TabOrderMatchesTheStoredOne) {
  std::vector<std::string> stored;
  if (const Element* tabstops = ui_.Child("tabstops"))
    for (const Element* t : tabstops->All("tabstop")) stored.push_back(t->text);
  std::vector<std::string> described;
  // Collects names by rising tab number and stops at the first number no control has. Numbers 0, 1
  // and 2 give three names and end at 3; with 0, 1 and 3 the search ends at 2, and the shorter
  // list fails the comparison.
  for (int order = 0;; ++order) {
    std::string name;
    for (const form::ControlDescription& c : form::kForm1.controls)
      if (c.tabOrder == order) name = c.name;
    if (name.empty()) break;
    described.push_back(name);
  }
  EXPECT_EQ(stored, described);
  // Keeps two equally empty lists from passing.
  EXPECT_EQ(stored.size(), 3u);
}

// The .ui's connections are exactly the table's handlers: the window's creation handler, and
// each control's change handler on its change signal. The .ui's slot list names them all.
TEST_F(FormDescription, HandlersMatchTheStoredConnections) {
  using Connection = std::vector<std::string>;  // sender, signal, receiver, slot
  std::vector<Connection> stored;
  if (const Element* connections = ui_.Child("connections"))
    for (const Element* c : connections->All("connection"))
      stored.push_back(
          {c->ChildText("sender"), c->ChildText("signal"), c->ChildText("receiver"), c->ChildText("slot")});

  const std::string form(form::kForm1.name);
  std::vector<Connection> described;
  std::vector<std::string> handlers;
  // The creation handler goes first, since the lists are compared in order and the .ui must list
  // its connection before those of the controls.
  if (!form::kForm1.onCreate.empty()) {
    described.push_back({form, "Create()", form, std::string(form::kForm1.onCreate) + "()"});
    handlers.push_back(std::string(form::kForm1.onCreate) + "()");
  }
  for (const form::ControlDescription& c : form::kForm1.controls) {
    if (c.onChange.empty()) continue;
    SCOPED_TRACE(std::string(c.name));
    ASSERT_FALSE(ChangeSignal(c.controlClass).empty()) << "a handler on a control that cannot change";
    described.push_back({std::string(c.name), ChangeSignal(c.controlClass), form, std::string(c.onChange) + "()"});
    handlers.push_back(std::string(c.onChange) + "()");
  }
  EXPECT_EQ(stored, described);

  std::vector<std::string> slotNames;
  if (const Element* s = ui_.Child("slots"))
    for (const Element* slot : s->All("slot")) slotNames.push_back(slot->text);
  // Compared entry by entry, so the slots must be listed in the order of the handlers. A missing
  // slot list matches only a table without handlers.
  EXPECT_EQ(slotNames, handlers);
}

}  // namespace
}  // namespace kwelvox
