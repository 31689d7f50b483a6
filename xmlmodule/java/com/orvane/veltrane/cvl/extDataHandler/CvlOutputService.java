package com.orvane.veltrane.cvl.extDataHandler;

/**
 * A Java service that receives the events of an output card's traversal. The XML module looks
 * these methods up by name and signature; a service may also leave some out, and their events
 * then answer 0. The int answers go back to the engine unchanged. An exception thrown by a
 * method is reported on standard error, cleared, and the engine receives -1 for that event.
 */
public interface CvlOutputService {
    int startDocument(CvlItemInformation item);
    void endDocument(CvlItemInformation item);
    int startProlog(CvlItemInformation item);
    void endProlog(CvlItemInformation item);
    int startElement(CvlItemInformation item);
    int endElement(CvlItemInformation item);
    /** The item's character data: length bytes in the card's encoding. */
    int docCharacters(CvlItemInformation item, byte[] data, int length, int flag);
}
