// CvlXMLReaderClient: what the instance mapper and the result collector do right before a card's
// parse (configure the parser) and right after it (evaluate the outcome).
#pragma once

class CvlSAXParser;

class CvlXMLReaderClient {
 public:
  virtual ~CvlXMLReaderClient() = default;
  virtual void readerWillRead(CvlSAXParser* parser) = 0;
  virtual void readerDidRead(CvlSAXParser* parser) = 0;
};
