package lvxtest;

import com.orvane.veltrane.cvl.extDataHandler.CvlItemInformation;
import com.orvane.veltrane.cvl.extDataHandler.CvlOutputService;
import com.orvane.veltrane.cvl.extDataHandler.jni.CoreEngineHandler;
import java.nio.charset.StandardCharsets;

/**
 * A Java output service that writes one line per event it receives and answers with the event's
 * number (its void methods answer nothing). With throwAt set, that event throws instead.
 */
public final class TestOutputService implements CvlOutputService {
    private final long adapter;
    private final int throwAt;
    private final StringBuilder log = new StringBuilder();
    private int events;
    private CvlItemInformation lastItem;

    public TestOutputService(long adapter, int throwAt) {
        this.adapter = adapter;
        this.throwAt = throwAt;
    }

    /**
     * Runs the output traversal of this service's card with the handle the module handed out,
     * passing itself, or null for the Java object of the card's adapter; the engine's result.
     */
    public int run(boolean passItself) {
        return CoreEngineHandler.initiateOutputTraversal(AdapterProperties.handle(adapter), passItself ? this : null);
    }

    private int record(String event, CvlItemInformation item, String extra) {
        events++;
        lastItem = item;
        if (events == throwAt) throw new IllegalStateException("the test service fails at event " + events);
        log.append(event).append(' ');
        if (!item.getTypePrefix().isEmpty()) log.append(item.getTypePrefix()).append(':');
        log.append(item.getTypeName())
            .append(" uri=").append(item.getTypeUri())
            .append(" complex=").append(item.isComplex())
            .append(" attr=").append(item.isAttribute())
            .append(" level=").append(item.getLevel())
            .append(" iteration=").append(item.getIteration())
            .append(extra).append('\n');
        return events;
    }

    @Override
    public int startDocument(CvlItemInformation item) { return record("startDocument", item, ""); }

    @Override
    public void endDocument(CvlItemInformation item) { record("endDocument", item, ""); }

    @Override
    public int startProlog(CvlItemInformation item) { return record("startProlog", item, ""); }

    @Override
    public void endProlog(CvlItemInformation item) { record("endProlog", item, ""); }

    @Override
    public int startElement(CvlItemInformation item) { return record("startElement", item, ""); }

    @Override
    public int endElement(CvlItemInformation item) { return record("endElement", item, ""); }

    @Override
    public int docCharacters(CvlItemInformation item, byte[] data, int length, int flag) {
        String text = new String(data, 0, length, StandardCharsets.UTF_8);
        return record("docCharacters", item, " data=" + text + " length=" + length + " flag=" + flag);
    }

    public String log() { return log.toString(); }

    /** The item object the module handed with the latest event. */
    public CvlItemInformation lastItem() { return lastItem; }
}
