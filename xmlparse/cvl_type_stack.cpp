#include "xmlparse/cvl_type_stack.h"

#include <xercesc/util/ArrayIndexOutOfBoundsException.hpp>
#include <xercesc/util/EmptyStackException.hpp>

using namespace xercesc;

void CvlTypeStack::throwEmpty() { ThrowXML(EmptyStackException, XMLExcepts::Stack_EmptyStack); }

void CvlTypeStack::throwIndex() { ThrowXML(ArrayIndexOutOfBoundsException, XMLExcepts::Stack_BadIndex); }
