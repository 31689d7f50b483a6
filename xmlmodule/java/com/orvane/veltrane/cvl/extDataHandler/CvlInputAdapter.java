package com.orvane.veltrane.cvl.extDataHandler;

/**
 * A Java adapter that feeds an input card. The XML module calls {@link #traverseInput()} when the
 * engine validates the card, after it has written the card's handle into the adapter's property
 * 330; the adapter then pushes the document through the natives of
 * {@link com.orvane.veltrane.cvl.extDataHandler.jni.CoreEngineHandler} on the same thread.
 */
public interface CvlInputAdapter {
    void traverseInput();
}
