package lvxtest;

import com.orvane.veltrane.cvl.extDataHandler.CvlItemInformation;
import com.orvane.veltrane.cvl.extDataHandler.jni.CoreEngineHandler;

/**
 * An output service for a JVM whose class path lacks CvlItemInformation: its methods only
 * count the events and the items that came as null, so that nothing loads the missing class.
 */
public final class ItemlessService {
    private final long adapter;
    private int events;
    private int nullItems;

    public ItemlessService(long adapter) {
        this.adapter = adapter;
    }

    public int run() {
        return CoreEngineHandler.initiateOutputTraversal(AdapterProperties.handle(adapter), this);
    }

    private int count(CvlItemInformation item) {
        events++;
        if (item == null) nullItems++;
        return 0;
    }

    public int startDocument(CvlItemInformation item) { return count(item); }

    public void endDocument(CvlItemInformation item) { count(item); }

    public int startElement(CvlItemInformation item) { return count(item); }

    public int endElement(CvlItemInformation item) { return count(item); }

    public int events() { return events; }

    public int nullItems() { return nullItems; }
}
