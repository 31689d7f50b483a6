package com.orvane.veltrane.cvl.extDataHandler.jni;

/**
 * The XML module's natives for Java data services (in liblumoxmlparser.so, loaded from
 * java.library.path). A handle is the text the module wrote into the card adapter's property
 * 330; a handle the module did not hand out, or one of a map that has ended, answers -1.
 */
public final class CoreEngineHandler {
    static {
        System.loadLibrary("lumoxmlparser");
    }

    private CoreEngineHandler() {}

    /**
     * Binds the Java object of the input card's adapter (the adapter argument is not used) as the
     * card's data service. 0; a platform status when the card's objects cannot be found; -1 when
     * the handle is not live, the adapter carries no Java object or it has no traverseInput().
     */
    public static native int initiateInputTraversal(String handle, Object adapter);

    public static native int startDocument(String handle);

    public static native void endDocument(String handle);

    public static native int startElement(String handle, String name, String uri);

    public static native int endElement(String handle, String name, String uri);

    /**
     * Pushes the first length bytes of the modified-UTF-8 form of data, never more than it has;
     * a negative length answers -1.
     */
    public static native int docCharacters(String handle, String data, int length);

    /**
     * Binds service (or, when null, the Java object of the output card's adapter) and runs the
     * engine's output traversal on this thread; the engine's result.
     */
    public static native int initiateOutputTraversal(String handle, Object service);
}
