// CvlTypeStack: a stack of types of the instance mapper (open elements, open engine objects, the
// path of a member search), with the face of Xerces-C's RefStackOf that the mapper uses, inline:
// the mapper touches these stacks several times per element. It owns nothing; an empty stack's
// pop or peek and an index past the top throw Xerces-C's exceptions, as RefStackOf does.
#pragma once

#include <cstddef>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

class CvlType;

class CvlTypeStack {
 public:
  explicit CvlTypeStack(XMLSize_t initial) { fItems.reserve(initial); }

  void push(CvlType* t) { fItems.push_back(t); }
  CvlType* pop() {
    if (fItems.empty()) throwEmpty();
    CvlType* t = fItems.back();
    fItems.pop_back();
    return t;
  }
  CvlType* peek() const {
    if (fItems.empty()) throwEmpty();
    return fItems.back();
  }
  // From the bottom (0) up.
  CvlType* elementAt(XMLSize_t i) const {
    if (i >= fItems.size()) throwIndex();
    return fItems[i];
  }
  XMLSize_t size() const { return fItems.size(); }
  bool empty() const { return fItems.empty(); }
  void removeAllElements() { fItems.clear(); }
  // Makes the stack hold the n types of path, bottom first.
  void assign(CvlType* const* path, size_t n) { fItems.assign(path, path + n); }

 private:
  [[noreturn]] static void throwEmpty();
  [[noreturn]] static void throwIndex();
  std::vector<CvlType*> fItems;
};
