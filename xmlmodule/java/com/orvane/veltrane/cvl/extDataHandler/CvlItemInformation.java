package com.orvane.veltrane.cvl.extDataHandler;

/**
 * The description of one output item (group, element or attribute) handed to a Java output
 * service with every event. The XML module keeps one object per service and refills it before
 * each event, so a service that needs an item later copies what it needs. An event whose item
 * has no namespace URI leaves the URI of the previous event in place.
 */
public class CvlItemInformation {
    private boolean complex;
    private boolean attribute;
    private byte dataType;
    private int iteration;
    private int level;
    private int codePage;
    private String typeName;
    private String typeUri;
    private String typePrefix;

    public CvlItemInformation() {}

    public void setIsComplex(boolean value) { complex = value; }
    public void setIsAttribute(boolean value) { attribute = value; }
    public void setDataType(byte value) { dataType = value; }
    public void setIteration(int value) { iteration = value; }
    public void setLevel(int value) { level = value; }
    public void setCodePage(int value) { codePage = value; }
    public void setTypeName(String value) { typeName = value; }
    public void setTypeUri(String value) { typeUri = value; }
    public void setTypePrefix(String value) { typePrefix = value; }

    /** True for a group. */
    public boolean isComplex() { return complex; }
    /** True for an attribute and for a namespace declaration. */
    public boolean isAttribute() { return attribute; }
    public byte getDataType() { return dataType; }
    /** The occurrence number of the item. */
    public int getIteration() { return iteration; }
    /** The nesting level of the item. */
    public int getLevel() { return level; }
    public int getCodePage() { return codePage; }
    public String getTypeName() { return typeName; }
    public String getTypeUri() { return typeUri; }
    /** The namespace prefix, empty when there is none. */
    public String getTypePrefix() { return typePrefix; }
}
